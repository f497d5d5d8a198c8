/*
 * Builds the window in one pass: the actions first, then the central splitter, then the bars and
 * menus that take the actions up, and last the texts and the slot binding. Creating an object and
 * giving it its text are kept apart, so retranslateUi can run again without building anything.
 * Both steps expand the same action list, which keeps them in step with each other.
 */
#include "proofread/window/main-form.hh"

#include "proofread/canvas/canvas.hh"
#include "vorn/gui/form-action.hh"
#include "vorn/gui/range-widget.hh"

#include <QAction>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSpacerItem>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <initializer_list>

namespace vorn::proofread::Ui {

namespace {

// The context is the window class, not this Ui namespace; a text filed under another context would
// be shown untranslated.
QString tr(const char* text)
{
    return QCoreApplication::translate("vorn::proofread::Window", text);
}

} // namespace

void Window::setupUi(QMainWindow* w)
{
    // A name the caller has already given is kept.
    if (w->objectName().isEmpty())
        w->setObjectName(QStringLiteral("vorn__proofread__Window"));
    w->resize(800, 600);
// #name turns the member's identifier into the object name, so file_open is named "file_open" and
// a slot on_file_open_triggered can be bound to it. The text, tip and key arguments are left for
// retranslateUi.
#define VORN_FORM_MAKE(name, text, tip, key, icon, kind)                                           \
    name = make_form_action(w, #name, icon, action_kind::kind);
    // Has to run before the menus are filled, because their lists copy these pointers.
    VORN_PROOFREAD_FORM_ACTIONS(VORN_FORM_MAKE)
#undef VORN_FORM_MAKE

    splitter = new QSplitter(w);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setOrientation(Qt::Horizontal);
    // Neither pane can be dragged down to nothing; the minimum widths set below, 480 and 160, hold
    // instead.
    splitter->setChildrenCollapsible(false);
    splitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    canvas = new Canvas(splitter);
    canvas->setObjectName(QStringLiteral("canvas"));
    QSizePolicy cp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // With 1 here and 0 for the side bar, width gained by enlarging the window goes to the canvas.
    cp.setHorizontalStretch(1);
    cp.setVerticalStretch(1);
    canvas->setSizePolicy(cp);
    canvas->setMinimumSize(480, 360);
    // A right click emits customContextMenuRequested instead of opening a menu by itself.
    canvas->setContextMenuPolicy(Qt::CustomContextMenu);
    // The canvas is already the splitter's child through its constructor; the order of the two
    // addWidget calls settles that it comes before the side bar.
    splitter->addWidget(canvas);
    sidebar = new QWidget(splitter);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHorizontalStretch(0);
    sp.setVerticalStretch(1);
    sidebar->setSizePolicy(sp);
    sidebar->setMinimumWidth(160);
    verticalLayout = new QVBoxLayout(sidebar);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    // Adds the label to the layout at once, so the order of the calls is the order from top to
    // bottom.
    auto label_in = [&](const char* name) {
        auto* l = new QLabel(sidebar);
        l->setObjectName(QString::fromLatin1(name));
        verticalLayout->addWidget(l);
        return l;
    };
    label_3 = label_in("label_3");
    xfunc_slave = new range_widget_slave(sidebar);
    xfunc_slave->setObjectName(QStringLiteral("xfunc_slave"));
    xfunc_slave->setMinimumSize(16, 16);
    verticalLayout->addWidget(xfunc_slave);
    auto* rule = new QFrame(sidebar);
    rule->setObjectName(QStringLiteral("line"));
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    verticalLayout->addWidget(rule);
    line = rule;
    label = label_in("label");
    cur_node = label_in("cur_node");
    label_4 = label_in("label_4");
    tgt_node = label_in("tgt_node");
    // The expanding spacer takes the spare height and so pushes the mode label to the bottom.
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    mode = label_in("mode");
    splitter->addWidget(sidebar);
    w->setCentralWidget(splitter);

    const form_bars bars = make_form_bars(w);
    menubar = bars.menubar;
    statusbar = bars.statusbar;
    toolbar = bars.toolbar;
    auto menu = [&](const char* name) { return make_form_menu(menubar, name); };
    menu_file = menu("menu_file");
    menu_edit = menu("menu_edit");
    menu_tracing = menu("menu_tracing");
    menu_view = menu("menu_view");
    menu_help = menu("menu_help");

    // A QLabel treats the & in its text as a mnemonic only when it has a buddy; without one the
    // character itself would be shown.
    label_3->setBuddy(xfunc_slave);
    label->setBuddy(cur_node);
    label_4->setBuddy(tgt_node);
    QWidget::setTabOrder(menubar, canvas);

    for (QMenu* m : {menu_file, menu_edit, menu_tracing, menu_view, menu_help})
        menubar->addAction(m->menuAction());
    fill_form_menu(menu_file,
                   {file_open, file_close, nullptr, file_launch, file_options, file_quit});
    fill_form_menu(menu_edit,
                   {goto_target, pick_current, nullptr, goto_next_node, goto_next_cube, nullptr,
                    neuron_create, nullptr, report_error, reopen_error, resolve_error});
    fill_form_menu(menu_tracing,
                   {tracing_connect, nullptr, tracing_extend, tracing_branch, nullptr, tracing_end,
                    tracing_end_as, nullptr, act_rec_mark1, act_rec_mark0, nullptr, tracing_delete,
                    nullptr, tracing_examine});
    fill_form_menu(menu_view, {view_refresh, view_slice, view_data_only, nullptr, view_config});
    fill_form_menu(menu_help, {help_manual, help_about});
    // These are the same QAction objects as in the menus, so enabling or disabling one shows in
    // both places.
    fill_form_menu(toolbar, {view_refresh, nullptr, tracing_connect, tracing_extend, tracing_branch,
                             tracing_end});

    // Writes through nearly all the pointers set above, so nothing it touches may be created after
    // it.
    retranslateUi(w);
    // Finds children of w by object name, so it stays behind the creation and naming of everything
    // a slot refers to.
    QMetaObject::connectSlotsByName(w);
}

void Window::retranslateUi(QMainWindow* w)
{
    w->setWindowTitle(tr("Proofread"));
// A nullptr key skips setShortcut, while "" passes the test and assigns an empty sequence. "V, S"
// is one shortcut of two strokes, V and then S.
#define VORN_FORM_TEXT(name, text, tip, key, icon, kind)                                           \
    name->setText(tr(text));                                                                       \
    name->setToolTip(tr(tip));                                                                     \
    if (const char* k = key)                                                                       \
        name->setShortcut(QKeySequence(tr(k), QKeySequence::NativeText));
    VORN_PROOFREAD_FORM_ACTIONS(VORN_FORM_TEXT)
#undef VORN_FORM_TEXT
    label_3->setText(tr("&Contrast:"));
    xfunc_slave->setToolTip(tr("Adjust contrast."));
    label->setText(tr("Current &node:"));
    // The value labels are blanked on each call, so after a later retranslation their content has
    // to be written again.
    cur_node->setText(QString());
    label_4->setText(tr("&Target node:"));
    tgt_node->setText(QString());
    mode->setText(QString());
    menu_file->setTitle(tr("&File"));
    menu_edit->setTitle(tr("&Edit"));
    menu_tracing->setTitle(tr("&Tracing"));
    menu_view->setTitle(tr("&View"));
    menu_help->setTitle(tr("&Help"));
    toolbar->setWindowTitle(tr("Tool Bar"));
}

} // namespace vorn::proofread::Ui
