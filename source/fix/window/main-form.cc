/*
 * Builds the widgets of the editor's main window and fills in their texts. setupUi creates the
 * actions first, then the splitter with its two panes, then the bars and menus, whose lists take
 * pointers to the actions already made. It finishes with retranslateUi, which sets the texts, and
 * with the connection of slots by object name, which needs the named objects in place. Widgets are
 * held by Qt's parent links, so nothing is deleted here.
 */
#include "fix/window/main-form.hh"

#include "fix/session-impl/canvas-widget.hh"
#include "vorn/gui/form-action.hh"
#include "vorn/gui/range-widget.hh"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

namespace vorn::fix::Ui {

namespace {

// Translations are looked up under this name, so it has to equal the context in the catalogs;
// without a match Qt quietly returns the source text.
constexpr const char* context = "vorn::fix::Window";

QString tr(const char* text)
{
    return QCoreApplication::translate(context, text);
}

vorn::action_kind kind_of(int kind)
{
    using k = vorn::action_kind;
    // The position is the kind number in the action macros: 0 gives plain, 3 quit, 6 hidden. A
    // kind must lie in 0 to 6, as it is used directly as the index.
    static constexpr k kinds[] = {k::plain, k::app_specific, k::preferences, k::quit,
                                  k::about, k::checkable,    k::hidden};
    return kinds[kind];
}

} // namespace

void Window::setupUi(QMainWindow* w)
{
    // A name the caller has already given the window is kept.
    if (w->objectName().isEmpty())
        w->setObjectName(QStringLiteral("vorn__fix__Window"));
    w->resize(800, 600);
// The row of file_open becomes file_open = make_form_action(w, "file_open", ...). Because #name is
// made from the member's name, member and object name cannot drift apart.
#define VORN_FORM_MAKE(name, text, tip, key, icon, kind)                                           \
    name = make_form_action(w, #name, icon, kind_of(kind));
    VORN_FIX_FORM_ACTIONS(VORN_FORM_MAKE)
    view_mode = new QActionGroup(w);
    view_mode->setObjectName(QStringLiteral("view_mode"));
    // Checking one view action unchecks the other two. Global is checked below, before the slots
    // are connected by name, so no such slot runs for this initial choice.
    view_mode->setExclusive(true);
#undef VORN_FORM_MAKE
// Here the group takes the window's place as first argument: a QAction whose parent is a
// QActionGroup joins that group.
#define VORN_FORM_MAKE(name, text, tip, key, icon, kind)                                           \
    name = make_form_action(view_mode, #name, icon, kind_of(kind));
    VORN_FIX_FORM_VIEW_ACTIONS(VORN_FORM_MAKE)
#undef VORN_FORM_MAKE
    view_global->setChecked(true);

    splitter = new QSplitter(w);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setOrientation(Qt::Horizontal);
    // Dragging the handle stops at the panes' minimum widths, 480 for the canvas and 160 for the
    // side bar, instead of hiding a pane.
    splitter->setChildrenCollapsible(false);
    splitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    canvas = new Canvas(splitter);
    canvas->setObjectName(QStringLiteral("canvas"));
    QSizePolicy cp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // With stretch 1 here and 0 for the side bar, the canvas takes the extra width when the window
    // grows.
    cp.setHorizontalStretch(1);
    cp.setVerticalStretch(1);
    canvas->setSizePolicy(cp);
    canvas->setMinimumSize(480, 360);
    // A right click emits customContextMenuRequested, so the menu is left to whoever connects to
    // that signal.
    canvas->setContextMenuPolicy(Qt::CustomContextMenu);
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
    label_3 = new QLabel(sidebar);
    label_3->setObjectName(QStringLiteral("label_3"));
    verticalLayout->addWidget(label_3);
    xfunc_slave = new range_widget_slave(sidebar);
    xfunc_slave->setObjectName(QStringLiteral("xfunc_slave"));
    xfunc_slave->setMinimumSize(16, 16);
    verticalLayout->addWidget(xfunc_slave);
    label_32 = new QLabel(sidebar);
    label_32->setObjectName(QStringLiteral("label_32"));
    verticalLayout->addWidget(label_32);
    list_view = new QListView(sidebar);
    list_view->setObjectName(QStringLiteral("list_view"));
    list_view->setContextMenuPolicy(Qt::CustomContextMenu);
    // Clicks and keys do not open an editor in the list; a rename in place starts only by a call
    // to edit().
    list_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalLayout->addWidget(list_view);
    splitter->addWidget(sidebar);
    w->setCentralWidget(splitter);

    const form_bars bars = make_form_bars(w);
    menubar = bars.menubar;
    statusbar = bars.statusbar;
    toolbar = bars.toolbar;
    // Reads menubar by reference, so it may be called only after the assignment above.
    auto menu = [&](const char* name) { return make_form_menu(menubar, name); };
    menu_file = menu("menu_file");
    menu_edit = menu("menu_edit");
    menu_neuron = menu("menu_neuron");
    menu_tracing = menu("menu_tracing");
    menu_view = menu("menu_view");
    menu_tools = menu("menu_tools");
    menu_help = menu("menu_help");

    // A buddy gets the focus when the mnemonic of its label is pressed: Alt+C for "&Contrast:"
    // reaches xfunc_slave.
    label_3->setBuddy(xfunc_slave);
    label_32->setBuddy(list_view);
    QWidget::setTabOrder(menubar, canvas);

    for (QMenu* m :
         {menu_file, menu_edit, menu_neuron, menu_tracing, menu_view, menu_tools, menu_help})
        menubar->addAction(m->menuAction());
    // These lists, not the macros, decide what a menu shows and in which order: view_hl_orphan
    // comes before view_hl_raised below, though its macro row comes after. A new macro row appears
    // in no menu until it is named here.
    fill_form_menu(menu_file, {file_open, file_props, file_close, nullptr, file_launch,
                               file_options, file_quit});
    fill_form_menu(menu_edit, {goto_target, pick_current, goto_position, nullptr, next_error,
                               clear_state, resolve_error, report_error, nullptr, raise_node,
                               nullptr, select_noise, autosel_length});
    fill_form_menu(menu_neuron, {neuron_create, neuron_rename, neuron_remove});
    fill_form_menu(menu_tracing,
                   {tracing_connect, nullptr, tracing_extend, tracing_branch, tracing_attach,
                    nullptr, tracing_end, tracing_end_as, nullptr, act_rec_mark1, act_rec_mark0,
                    nullptr, tracing_delete, nullptr, tracing_examine});
    fill_form_menu(menu_view, {view_refresh, view_slice, view_data_only, nullptr, view_hl_loop,
                               view_hl_upstream, view_hl_downstream, view_hl_neuron, view_hl_orphan,
                               view_hl_raised, view_hl_reset, nullptr, view_global, view_closeup,
                               view_mixed, nullptr, view_channels, view_quality});
    fill_form_menu(menu_tools, {tools_save_img});
    fill_form_menu(menu_help, {help_manual, help_about});
    toolbar->addAction(file_props);
    toolbar->addSeparator();
    toolbar->addAction(view_refresh);
    toolbar->addSeparator();
    // The tool bar shares the QAction objects of the menus, so disabling one greys it in both
    // places.
    for (QAction* a : {tracing_connect, tracing_extend, tracing_branch, tracing_end})
        toolbar->addAction(a);

    retranslateUi(w);
    // Must come last: it searches the window's children by object name, so that
    // on_file_open_triggered is matched with file_open.
    QMetaObject::connectSlotsByName(w);
}

void Window::retranslateUi(QMainWindow* w)
{
    w->setWindowTitle(tr("Fix"));
// A nullptr key skips setShortcut, as for tools_save_img. Keys pass through tr too, so a catalog
// can change them; "G, T" would mean two strokes, one after the other.
#define VORN_FORM_TEXT(name, text, tip, key, icon, kind)                                           \
    name->setText(tr(text));                                                                       \
    name->setToolTip(tr(tip));                                                                     \
    if (const char* k = key)                                                                       \
        name->setShortcut(QKeySequence(tr(k)));
    VORN_FIX_FORM_ACTIONS(VORN_FORM_TEXT)
    VORN_FIX_FORM_VIEW_ACTIONS(VORN_FORM_TEXT)
#undef VORN_FORM_TEXT
    label_3->setText(tr("&Contrast:"));
    xfunc_slave->setToolTip(tr("Adjust contrast."));
    label_32->setText(tr("&Neurons:"));
    menu_file->setTitle(tr("&File"));
    menu_edit->setTitle(tr("&Edit"));
    menu_neuron->setTitle(tr("&Neuron"));
    menu_tracing->setTitle(tr("&Tracing"));
    menu_view->setTitle(tr("&View"));
    menu_tools->setTitle(tr("&Tools"));
    menu_help->setTitle(tr("&Help"));
    toolbar->setWindowTitle(tr("Tool Bar"));
}

} // namespace vorn::fix::Ui
