// The editor's window over a recording session: every action, tool widget and dialog result
// reaches its operation with the right arguments; the dialogs' rules; the neuron selection; the
// stored settings; the login path.
#include "fix/dialogs/operation-dialogs.hh"
#include "fix/window/neuron-list.hh"
#include "vorn/gui/login-dialog.hh"
#include "vorn/gui/range-widget.hh"
#include "window-fixture.hh"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <functional>
#include <map>

namespace vorn::fix::test {
namespace {

using Calls = std::vector<std::string>;

// Finishes the shown dialog of type D after set(d) with the given result.
template <class D>
void finish(Window& w, const std::function<void(D&)>& set, int result = QDialog::Accepted)
{
    // ASSERT_NE leaves only this helper; the calling test goes on and then fails on its missing
    // call.
    D* d = WindowTest::shown<D>(w);
    ASSERT_NE(d, nullptr);
    set(*d);
    // Some Qt dialogs, QFileDialog among them, make done() protected. Access is checked on the
    // static type, so the cast to QDialog allows the call, while virtual dispatch still runs the
    // dialog's own override. Ending a dialog this way bypasses its buttons, and with them the
    // checks that hang on a button click.
    static_cast<QDialog*>(d)->done(result);
}

// Adds nothing but the suite's name. The tests that use it share the one application made by
// SetUpTestSuite, yet each builds its own window.
class WindowActions : public WindowTest {};

// Works through a table: every row performs one user action and lists the exact calls it must
// cause, where an empty list means that the session hears nothing. All rows run in order on one
// window, so widget state carries over from row to row. Adding or moving a row that toggles an
// action or moves a slider can change what later rows record.
TEST_F(WindowActions, EachActionReachesItsOperation)
{
    auto [w, s] = make_window();
    auto& ui = w->form();
    auto& ch = w->channels_form();
    auto& q = w->quality_form();
    // The number given with each item is its data, and the call must carry that rather than the
    // index: choosing index 1 below is expected to send 3 for the global channel and 7 for the
    // close-up one.
    ch.select_global->addItem("Disabled", 0u);
    ch.select_global->addItem("raw", 3u);
    ch.select_closeup->addItem("Disabled", 0u);
    ch.select_closeup->addItem("cubes", 7u);
    s->take(); // the first items became current
    struct row {
        const char* what;
        std::function<void()> act;
        Calls calls;
    };
    // Builds a row's action for the operations that ask for one line of text. The returned lambda
    // runs later, in the loop, when the parameters of this one are gone; hence it copies the
    // action, the text and the result. The window is captured by reference because a unique_ptr
    // can't be copied, and it outlives the table.
    auto input = [&](QAction* a, const char* text, int result = QDialog::Accepted) {
        return [=, &w] {
            a->trigger();
            finish<QInputDialog>(
                *w, [&](QInputDialog& d) { d.setTextValue(text); }, result);
        };
    };
    // The same for the two error dialogs, where the choice is a row number. The expected calls
    // show the state that a row stands for: row 0 gives an empty state, 2 "fixed", 3 "wontfix" and
    // 5 "deferred".
    auto error_state = [&](QAction* a, int row) {
        return [=, &w] {
            a->trigger();
            finish<ErrorStateDialog>(*w, [&](ErrorStateDialog& d) { d.list->setCurrentRow(row); });
        };
    };
    // Lies in the suite's private directory. No file is written, since the recording session only
    // notes the name.
    const std::string img = (config_dir->path() / "shot.nrrd").string();
    const std::vector<row> rows = {
        {"goto target", [&] { ui.goto_target->trigger(); }, {"goto_target"}},
        {"pick current", [&] { ui.pick_current->trigger(); }, {}},
        {"next error", [&] { ui.next_error->trigger(); }, {"next_error"}},
        {"clear state", [&] { ui.clear_state->trigger(); }, {"clear_end_state"}},
        {"raise", [&] { ui.raise_node->trigger(); }, {"raise_node"}},
        {"remove", [&] { ui.neuron_remove->trigger(); }, {"remove_neuron"}},
        {"refresh", [&] { ui.view_refresh->trigger(); }, {"view_refresh"}},
        {"hl loop", [&] { ui.view_hl_loop->trigger(); }, {"highlight_loop"}},
        {"hl upstream", [&] { ui.view_hl_upstream->trigger(); }, {"highlight_neuron -1"}},
        {"hl downstream", [&] { ui.view_hl_downstream->trigger(); }, {"highlight_neuron 1"}},
        {"hl neuron", [&] { ui.view_hl_neuron->trigger(); }, {"highlight_neuron 0"}},
        {"hl raised", [&] { ui.view_hl_raised->trigger(); }, {"highlight_raised"}},
        {"hl orphan", [&] { ui.view_hl_orphan->trigger(); }, {"highlight_orphan"}},
        {"hl reset", [&] { ui.view_hl_reset->trigger(); }, {"highlight_reset"}},
        {"connect", [&] { ui.tracing_connect->trigger(); }, {"tracing_connect"}},
        {"extend", [&] { ui.tracing_extend->trigger(); }, {"tracing_extend"}},
        {"branch", [&] { ui.tracing_branch->trigger(); }, {"tracing_branch"}},
        {"end", [&] { ui.tracing_end->trigger(); }, {"tracing_end"}},
        {"delete", [&] { ui.tracing_delete->trigger(); }, {"tracing_delete"}},
        {"examined", [&] { ui.tracing_examine->trigger(); }, {"tracing_examine"}},
        {"marks do nothing", [&] { ui.act_rec_mark1->trigger(), ui.act_rec_mark0->trigger(); }, {}},
        {"slice on, off",
         [&] { ui.view_slice->trigger(), ui.view_slice->trigger(); },
         {"view_slice 1", "view_slice 0"}},
        {"data only", [&] { ui.view_data_only->trigger(); }, {"view_data_only 1"}},
        // The group is exclusive; leaving a view sends nothing, Closeup and Mixed the same call.
        {"views",
         [&] { ui.view_closeup->trigger(), ui.view_mixed->trigger(), ui.view_global->trigger(); },
         {"view_mixed", "view_mixed", "view_global"}},
        {"goto position trimmed", input(ui.goto_position, "  @12 \t"), {"goto_position [@12]"}},
        {"goto position empty", input(ui.goto_position, ""), {"goto_position []"}},
        {"goto position cancelled", input(ui.goto_position, "@1", QDialog::Rejected), {}},
        {"select noise", input(ui.select_noise, " 10 5.5 "), {"select_noise [10 5.5]"}},
        {"resolve unconfirmed", error_state(ui.resolve_error, 0), {"resolve_error []"}},
        {"resolve deferred", error_state(ui.resolve_error, 5), {"resolve_error [deferred]"}},
        {"report fixed", error_state(ui.report_error, 2), {"report_error [fixed]"}},
        {"report won't fix", error_state(ui.report_error, 3), {"report_error [wontfix]"}},
        {"create",
         [&] {
             ui.neuron_create->trigger();
             finish<CreateNeuronDialog>(*w, [](auto& d) { d.name->setText("Cell 7"); });
         },
         {"create_neuron [Cell 7]"}},
        {"create unnamed",
         [&] {
             // The untouched dialog is accepted, so an empty name does reach the session; whoever
             // implements create_neuron has to expect one.
             ui.neuron_create->trigger();
             finish<CreateNeuronDialog>(*w, [](auto&) {});
         },
         {"create_neuron []"}},
        {"attach typed",
         [&] {
             ui.tracing_attach->trigger();
             finish<SelectTypeDialog>(*w, [](auto& d) { d.type->setValue(7); });
         },
         {"tracing_attach 7"}},
        {"attach from the list",
         [&] {
             // The number field isn't touched here, so the 2 in the call can only come from the
             // chosen list row.
             ui.tracing_attach->trigger();
             finish<SelectTypeDialog>(*w, [](auto& d) { d.listWidget->setCurrentRow(2); });
         },
         {"tracing_attach 2"}},
        {"end as, edited",
         [&] {
             // The order matters: choosing row 1 puts "Tangle" into the state field, and the edit
             // then appends to that text. The call must carry the edited field, not the row's own
             // text.
             ui.tracing_end_as->trigger();
             finish<EndAsDialog>(*w, [](auto& d) {
                 d.listWidget->setCurrentRow(1);
                 d.state->setText(d.state->text() + " twice");
             });
         },
         {"tracing_end_as [Tangle twice]"}},
        {"end as, empty",
         [&] {
             ui.tracing_end_as->trigger();
             finish<EndAsDialog>(*w, [](auto&) {});
         },
         {"tracing_end_as []"}},
        {"save image",
         [&] {
             ui.tools_save_img->trigger();
             finish<QFileDialog>(
                 *w, [&](QFileDialog& d) { d.selectFile(QString::fromStdString(img)); });
         },
         {"save_img " + img}},
        {"global channel", [&] { ch.select_global->setCurrentIndex(1); }, {"select_global 3"}},
        {"close-up channel", [&] { ch.select_closeup->setCurrentIndex(1); }, {"select_closeup 7"}},
        {"global range",
         [&] { emit ch.xfunc_global->changed(0.25, 0.5); },
         {"xfunc_global_changed 0.25 0.5"}},
        {"close-up range",
         [&] { emit ch.xfunc_closeup->changed(0.125, 1); },
         {"xfunc_closeup_changed 0.125 1"}},
        {"scale", [&] { q.select_scale->setCurrentIndex(4); }, {"select_scale 5"}},
        {"total slices", [&] { q.total_slices->setValue(100); }, {"set_total_slices 100"}},
        {"shown slices", [&] { q.shown_slices->setValue(50); }, {"set_shown_slices 50"}},
        {"details",
         [&] {
             // Enabled by hand, because click() on a disabled button does nothing and no target
             // has been selected in this test.
             w->property_form().update_details->setEnabled(true);
             w->property_form().update_details->click();
         },
         {"update_details"}},
    };
    // Taking after each action ties every call to its row. The slice rows show why order counts:
    // with empty settings both sliders start at 480, total 100 pulls the shown count down to 100
    // without a call, and shown 50 then fits below the total and leaves it alone.
    for (const auto& r : rows) {
        r.act();
        EXPECT_EQ(s->take(), r.calls) << r.what;
    }
    // Handling the click switched the button off again, so a second request needs something to
    // enable it first.
    EXPECT_FALSE(w->property_form().update_details->isEnabled());
}

// A second dialog of a kind replaces the first; only the one shown finishes into the session.
TEST_F(WindowActions, ReplacedDialogIsGone)
{
    auto [w, s] = make_window();
    s->take();
    w->form().goto_position->trigger();
    // A QPointer turns null when its object is destroyed, where a plain pointer would dangle. No
    // drain() stands between the second trigger and the check, so the first dialog must be deleted
    // at once and not merely scheduled for deletion.
    QPointer<QInputDialog> first = shown<QInputDialog>(*w);
    w->form().select_noise->trigger(); // the same member
    EXPECT_TRUE(first.isNull());
    // The lookup inside finish() also fails if two input dialogs are visible, which confirms the
    // replacement a second time.
    finish<QInputDialog>(*w, [](QInputDialog& d) { d.setTextValue("3 4"); });
    EXPECT_EQ(s->take(), Calls{"select_noise [3 4]"});
}

TEST_F(WindowActions, ErrorStateRowsAndOk)
{
    auto [w, s] = make_window();
    s->take();
    // Both operations use the same dialog class. When resolving, all six rows may be chosen; when
    // reporting, rows 0, 1 and 4 are refused.
    for (bool report : {false, true}) {
        (report ? w->form().report_error : w->form().resolve_error)->trigger();
        auto* d = shown<ErrorStateDialog>(*w);
        ASSERT_NE(d, nullptr);
        auto* ok = d->button_box->button(QDialogButtonBox::Ok);
        // A list that gets the focus makes its first row that can be chosen current.
        d->list->setCurrentItem(nullptr);
        // The focus may already have made a row current, so the selection is cleared first to
        // reach the state in which OK has to be disabled.
        EXPECT_FALSE(ok->isEnabled()) << "no row is current";
        for (int row = 0; row < 6; ++row) {
            const bool selectable = !report || (row != 0 && row != 1 && row != 4);
            EXPECT_EQ(bool(d->list->item(row)->flags() & Qt::ItemIsEnabled), selectable) << row;
        }
        // OK pressed without a current row does nothing; neither does activating a refused row.
        ok->click();
        // Activating a row acts like choosing it and pressing OK. Resolving, row 1 is accepted and
        // closes the dialog, which yields "resolve_error [invalid]". Reporting, row 0 is refused
        // and the dialog stays. In both cases visibility therefore equals report, and d may still
        // be read because its deletion is deferred.
        emit d->list->itemActivated(d->list->item(report ? 0 : 1));
        EXPECT_EQ(d->isVisible(), report);
        if (report) {
            // Only the report pass gets here with an open dialog; it ends through OK on a row that
            // is allowed.
            d->list->setCurrentRow(5);
            EXPECT_TRUE(ok->isEnabled());
            ok->click();
        }
        // Deletes the finished dialog before the next pass looks for its own.
        drain();
    }
    EXPECT_EQ(s->take(), (Calls{"resolve_error [invalid]", "report_error [deferred]"}));
}

// Puts the neurons (root, name) into the list and removes the given roots, in one update.
void fill_list(NeuronList& list, std::vector<std::pair<node_id, std::string>> roots,
               std::vector<node_id> removed = {})
{
    // A throwaway model with just enough in it for an update: each neuron is a single vertex that
    // is the root of its own component. It is gone when the function returns, while the list goes
    // on being used.
    edge_model m;
    for (const auto& [id, name] : roots) {
        m._vertices[id].cc_root = id;
        m._nodes[id] = edge_model::position::at_vertex(id);
    }
    // Has to follow the loop above, which still reads the ids from roots.
    m._roots_add = std::move(roots);
    m._roots_del = std::move(removed);
    edge_model::updater u(m);
    list.apply_update(u);
}

// Follows one selection through renames, removals and deselections. The session only records, so a
// rename never comes back as a model update and the list keeps the names that fill_list gave it.
TEST_F(WindowActions, NeuronSelectionAndRename)
{
    auto [w, s] = make_window();
    s->take();
    auto* list = w->neuron_list();
    // Rows come out in this order: neuron 3 in row 0, 5 in row 1 and the unnamed 9 in row 2.
    fill_list(*list, {{3, "alpha"}, {5, "beta"}, {9, ""}});
    auto* sel = w->form().list_view->selectionModel();
    auto pick = [&](int row) {
        sel->select(list->index(row, 0), QItemSelectionModel::ClearAndSelect);
    };
    // Rename through the dialog's own buttons, so that the name check runs.
    auto rename = [&](const char* text, QDialogButtonBox::StandardButton button) {
        w->form().neuron_rename->trigger();
        auto* d = shown<RenameNeuronDialog>(*w);
        ASSERT_NE(d, nullptr);
        // A null text leaves the name the dialog was opened with, which is how the unchanged case
        // is played.
        if (text)
            d->name->setText(text);
        d->button_box->button(button)->click();
    };
    constexpr auto ok = QDialogButtonBox::Ok;
    constexpr auto cancel = QDialogButtonBox::Cancel;

    pick(1);
    EXPECT_EQ(s->take(), Calls{"select_node 5"});
    // The dialog starts with the selected neuron's name; unchanged, nothing is renamed.
    w->form().neuron_rename->trigger();
    // This dialog is left open on purpose; the rename() that follows triggers the action again and
    // so replaces it.
    EXPECT_EQ(shown<RenameNeuronDialog>(*w)->name->text(), "beta");
    rename(nullptr, ok);
    rename("gamma", ok);
    rename("delta", cancel);
    rename("bad/name", ok); // refused by the dialog: it stays open
    // The slash made the dialog refuse OK. It must be cancelled by hand here, and the single call
    // expected below shows that neither the refusal nor the cancel sent anything.
    ASSERT_NE(shown<RenameNeuronDialog>(*w), nullptr);
    shown<RenameNeuronDialog>(*w)->button_box->button(cancel)->click();
    EXPECT_EQ(s->take(), Calls{"rename_neuron [gamma]"});

    // The row above goes: the selection still names neuron 5, now in row 0.
    fill_list(*list, {}, {3});
    // The selection is held by neuron id, not by row: neuron 5 moved from row 1 to row 0 and is
    // still the current one. The take() after the next rename also shows that the move sent no
    // select_node.
    EXPECT_EQ(w->current_neuron(), 5u);
    rename("beta2", ok);
    EXPECT_EQ(s->take(), Calls{"rename_neuron [beta2]"});

    // Deselecting a row that is not the selected one changes nothing; clearing the selected
    // one selects no node.
    sel->clearSelection();
    // Node 0 stands for no selection, both in the call and in current_neuron().
    EXPECT_EQ(s->take(), Calls{"select_node 0"});
    EXPECT_EQ(w->current_neuron(), 0u);
    // Rows 0 and 1 now hold neurons 5 and 9. Going through the selection model selects both at
    // once, which is expected to give one call, for the first of them. Dropping row 1 is then
    // silent, while dropping row 0 sends select_node 0.
    sel->select(QItemSelection(list->index(0, 0), list->index(1, 0)), QItemSelectionModel::Select);
    EXPECT_EQ(s->take(), Calls{"select_node 5"});
    sel->select(list->index(1, 0), QItemSelectionModel::Deselect);
    EXPECT_EQ(s->take(), Calls{});
    EXPECT_EQ(w->current_neuron(), 5u);
    sel->select(list->index(0, 0), QItemSelectionModel::Deselect);
    EXPECT_EQ(s->take(), Calls{"select_node 0"});

    // The selected neuron removed: Rename has nothing to read and opens nothing.
    pick(0);
    fill_list(*list, {}, {5});
    // Whatever the removal itself sends is not under test and is discarded.
    s->take();
    w->form().neuron_rename->trigger();
    // The earlier rename dialogs must really be deleted first, since the next check counts hidden
    // ones too.
    drain();
    EXPECT_TRUE(w->findChildren<RenameNeuronDialog*>().isEmpty());
    EXPECT_EQ(s->take(), Calls{});
}

// Covers both ways out of the login dialog. Open is disabled while the dialog is up, so that a
// second login can't begin. Rejecting enables it again and leaves the session without arguments;
// accepting fills them in and calls start once.
TEST_F(WindowActions, LoginPath)
{
    auto [w, s] = make_window();
    s->take();
    auto& ui = w->form();
    ui.file_open->trigger();
    EXPECT_FALSE(ui.file_open->isEnabled());
    shown<login_dialog>(*w)->done(QDialog::Rejected);
    EXPECT_TRUE(ui.file_open->isEnabled());
    EXPECT_FALSE(s->_args);

    ui.file_open->trigger();
    auto* d = shown<login_dialog>(*w);
    ASSERT_NE(d, nullptr);
    // The dialog's fields are reached through their object names, so renaming one of them breaks
    // this test.
    auto edits = d->findChildren<QLineEdit*>();
    std::map<QString, QLineEdit*> by_name;
    for (auto* e : edits)
        by_name[e->objectName()] = e;
    // Checked before the lookups below, because operator[] on a map would insert a null pointer
    // for a missing name and the next line would dereference it.
    ASSERT_TRUE(by_name.count("repo") && by_name.count("user") && by_name.count("pass"));
    by_name["repo"]->setText("127.0.0.1:4430/proj");
    by_name["user"]->setText("ann");
    by_name["pass"]->setText("pw");
    d->done(QDialog::Accepted);
    EXPECT_EQ(s->take(), Calls{"start"});
    ASSERT_TRUE(s->_args);
    EXPECT_EQ(s->_args->user, "ann");
    // The one repository text is split in three: the part before the colon is the host, the number
    // after it the port, and what follows the slash the repo.
    EXPECT_EQ(s->_args->host, "127.0.0.1");
    EXPECT_EQ(s->_args->port, 4430);
    EXPECT_EQ(s->_args->repo, "proj");
    EXPECT_EQ(s->_args->password, "pw");
    EXPECT_EQ(s->_args->data_path, "");
}

// Feeds stored values of varying quality to new windows and checks what the widgets make of them.
// An invalid QVariant means that the key is absent.
TEST_F(WindowActions, StoredSettings)
{
    struct row {
        // In slices, x is the shown count and y the total. Point (500, 300) gives total 300 and
        // cuts shown to 300; (-5, 100) raises shown to 0; (20, 600) cuts the total to 480. Text
        // that is no point falls back to 480 for both. The scale is an index into the combo box,
        // so "3" shows "4", while "-1" and "seven" end at the first item. An absent length gives
        // 30, but one that is no number gives 0.
        QVariant scale, slices, length;
        const char* item;
        int total, shown;
        const char* autosel;
    };
    // QSettings gives the ini file's numbers back as strings.
    const std::vector<row> rows = {
        {{}, {}, {}, "1", 480, 480, "set_autosel_length 30"},
        {QString("3"), QPoint(500, 300), 12.5, "4", 300, 300, "set_autosel_length 12.5"},
        {4, QPoint(-5, 100), QString("x"), "6", 100, 0, "set_autosel_length 0"},
        {QString("-1"), QString("1 2"), {}, "1", 480, 480, "set_autosel_length 30"},
        {QString("seven"), QPoint(20, 600), {}, "1", 480, 20, "set_autosel_length 30"},
    };
    for (const auto& r : rows) {
        {
            // The inner scope ends this object before the window is built, so the values are
            // handed on by then. Clearing removes the keys of the previous row.
            QSettings st;
            st.clear();
            if (r.scale.isValid())
                st.setValue("fix/scale-factor", r.scale);
            if (r.slices.isValid())
                st.setValue("fix/slice-params", r.slices);
            if (r.length.isValid())
                st.setValue("fix/autosel-length", r.length);
        }
        auto [w, s] = make_window();
        auto& q = w->quality_form();
        EXPECT_EQ(q.select_scale->currentText(), r.item) << r.item;
        EXPECT_EQ(q.total_slices->value(), r.total);
        EXPECT_EQ(q.shown_slices->value(), r.shown);
        // Filling the widgets calls nothing but the length.
        EXPECT_EQ(s->take(), Calls{r.autosel});
    }
    QStringList items;
    auto [w, s] = make_window();
    for (int i = 0; i < w->quality_form().select_scale->count(); ++i)
        items << w->quality_form().select_scale->itemText(i);
    // The labels skip 5 and 7, so from index 4 on a label is no longer the index plus one: index 4
    // reads "6".
    EXPECT_EQ(items, (QStringList{"1", "2", "3", "4", "6", "8"}));
}

// Shows which values last beyond a window. The inner block destroys the first window, so the
// second can know the values only from the stored settings.
TEST_F(WindowActions, QualitySaveAndClose)
{
    {
        auto [w, s] = make_window();
        auto& q = w->quality_form();
        w->form().view_quality->trigger();
        EXPECT_TRUE(w->quality_dialog()->isVisible());
        q.select_scale->setCurrentIndex(3);
        s->take();
        // Each slider keeps the other in step without a call of its own.
        q.total_slices->setValue(200);
        // The rule is that shown never exceeds total. From 480 each, total 200 drags shown to 200,
        // total 300 leaves it there, shown 400 lifts the total to 400, then shown 50 and total 200
        // fit without moving each other. Only the slider that was set makes a call.
        EXPECT_EQ(q.shown_slices->value(), 200);
        q.total_slices->setValue(300);
        q.shown_slices->setValue(400);
        EXPECT_EQ(q.total_slices->value(), 400);
        q.shown_slices->setValue(50);
        q.total_slices->setValue(200);
        EXPECT_EQ(s->take(),
                  (Calls{"set_total_slices 200", "set_total_slices 300", "set_shown_slices 400",
                         "set_shown_slices 50", "set_total_slices 200"}));
        // Close keeps the values in force but stores nothing.
        q.quality_button_box->button(QDialogButtonBox::Close)->click();
        EXPECT_FALSE(w->quality_dialog()->isVisible());
        EXPECT_FALSE(QSettings().contains("fix/slice-params"));
        EXPECT_FALSE(QSettings().contains("fix/scale-factor"));
        // Reopened with the values that Close left in force, 50 shown of 200, and these are what
        // Save then writes.
        w->form().view_quality->trigger();
        q.quality_button_box->button(QDialogButtonBox::Save)->click();
        EXPECT_FALSE(w->quality_dialog()->isVisible());
        EXPECT_EQ(QSettings().value("fix/slice-params").toPoint(), QPoint(50, 200));
        // The stored scale is the combo box index, 3, and not its label "4".
        EXPECT_EQ(QSettings().value("fix/scale-factor").toInt(), 3);

        w->form().autosel_length->trigger();
        auto* d = shown<QInputDialog>(*w);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->doubleMinimum(), 0);
        EXPECT_EQ(d->doubleMaximum(), 100);
        d->setDoubleValue(250); // clamped by the dialog
        d->done(QDialog::Accepted);
        // Only the last call is compared, so calls made earlier in this step don't matter.
        EXPECT_EQ(s->take().back(), "set_autosel_length 100");
    }
    // A new window reads what Save stored.
    auto [w, s] = make_window();
    EXPECT_EQ(w->quality_form().select_scale->currentText(), "4");
    EXPECT_EQ(w->quality_form().total_slices->value(), 200);
    EXPECT_EQ(w->quality_form().shown_slices->value(), 50);
    // The length came back although the quality dialog's Save had no part in it: accepting the
    // length dialog stores it directly.
    EXPECT_EQ(s->take(), Calls{"set_autosel_length 100"});
}

// No key sequence is held by two actions: Qt would find it ambiguous and trigger neither.
TEST_F(WindowActions, ShortcutsAreUnique)
{
    auto [w, s] = make_window();
    std::map<QString, QString> owner;
    for (QAction* a : w->findChildren<QAction*>()) {
        const QString key = a->shortcut().toString();
        // Actions without a shortcut can't clash, and those without an object name couldn't be
        // named in the message, so both are passed over.
        if (key.isEmpty() || a->objectName().isEmpty())
            continue;
        // emplace keeps the first owner and reports false when the key is taken, which lets the
        // message name both actions. A sequence such as "G, G" is compared as one whole text.
        EXPECT_TRUE(owner.emplace(key, a->objectName()).second)
            << key.toStdString() << ": " << a->objectName().toStdString() << " and "
            << owner[key].toStdString();
    }
    // A missing key would give an empty name here and fail the comparison, so these lines also
    // prove that the shortcuts exist.
    EXPECT_EQ(owner["F5"], "view_refresh");
    EXPECT_EQ(owner["Ctrl+Shift+N"], "neuron_create");
    EXPECT_EQ(owner["G, G"], "goto_target");
    EXPECT_TRUE(w->form().view_global->isChecked());
}

} // namespace
} // namespace vorn::fix::test
