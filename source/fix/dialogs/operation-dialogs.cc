/*
 * Builds each dialog in the same order: begin_form makes the layout and label, the constructor
 * adds its own widgets, end_form puts the buttons below them, retranslate fills in the texts, and
 * connectSlotsByName wires the slots last. That wiring matches slot names such as
 * on_listWidget_itemActivated with the children's object names, so renaming one without the other
 * silently breaks the connection. In the type and end state dialogs the list only fills in the
 * field that holds the value; in the error state dialog the current row is itself the value.
 */
#include "fix/dialogs/operation-dialogs.hh"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace vorn::fix {

namespace {

// The parts every operation dialog shares: the fixed-size layout, the label and the buttons.
QVBoxLayout* begin_form(QDialog* d, const char* object_name, int w, int h, QLabel*& label)
{
    if (d->objectName().isEmpty())
        d->setObjectName(QString::fromLatin1(object_name));
    d->resize(w, h);
    auto* layout = new QVBoxLayout(d);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    // The dialog is held at the layout's size hint and the user cannot resize it; the label's
    // minimum width keeps it from becoming too narrow.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    label = new QLabel(d);
    label->setObjectName(QStringLiteral("label"));
    label->setMinimumWidth(240);
    layout->addWidget(label);
    return layout;
}

// Call it after the other widgets are in the layout, as the buttons are appended at its end.
QDialogButtonBox* end_form(QDialog* d, QVBoxLayout* layout)
{
    auto* box = new QDialogButtonBox(d);
    box->setObjectName(QStringLiteral("button_box"));
    box->setOrientation(Qt::Horizontal);
    box->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    layout->addWidget(box);
    return box;
}

// Sets the texts of a list's items with sorting off, as a retranslation must not reorder them.
void set_items(QListWidget* list, const char* context, std::initializer_list<const char*> texts)
{
    const bool sorting = list->isSortingEnabled();
    list->setSortingEnabled(false);
    // Text i goes to row i, so the list must already hold at least as many items as there are
    // texts.
    int i = 0;
    for (const char* t : texts)
        list->item(i++)->setText(QCoreApplication::translate(context, t));
    list->setSortingEnabled(sorting);
}

// Appends n items without text; the list owns them through the parent argument. This has to run
// before set_items, which only changes existing rows.
void add_items(QListWidget* list, int n)
{
    for (int i = 0; i < n; ++i)
        new QListWidgetItem(list);
}

} // namespace

// Checks byte by byte and stops at the first forbidden one: "a:b" is refused, while an empty name
// passes because the loop never runs.
bool neuron_name_allowed(std::string_view utf8)
{
    for (char c : utf8)
        switch (c) {
        case '/':
        case '<':
        case '>':
        case ':':
        case '"':
        case '\\':
        case '|':
        case '?':
        case '*':
        case '\n':
        case '\r':
        case '\0':
            return false;
        default:
            break;
        }
    return true;
}

// ---- Select type -----------------------------------------------------------------------------

SelectTypeDialog::SelectTypeDialog(QWidget* parent) : QDialog(parent)
{
    verticalLayout = begin_form(this, "vorn__fix__SelectTypeDialog", 307, 317, label);
    type = new QSpinBox(this);
    type->setObjectName(QStringLiteral("type"));
    // Stepping up from 15 gives 0, and stepping down from 0 gives 15.
    type->setWrapping(true);
    type->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    type->setRange(0, 15);
    type->setSingleStep(1);
    verticalLayout->addWidget(type);
    listWidget = new QListWidget(this);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    // One item for each of the five texts in retranslate. Row numbers equal type numbers, so types
    // 5 to 15 can be set only in the spin box.
    add_items(listWidget, 5);
    verticalLayout->addWidget(listWidget);
    button_box = end_form(this, verticalLayout);
    label->setBuddy(type);
    retranslate();
    // Finds children by object name, so it must come after all of them are created and named.
    QMetaObject::connectSlotsByName(this);
}

void SelectTypeDialog::retranslate()
{
    constexpr const char* c = "vorn::fix::SelectTypeDialog";
    setWindowTitle(QCoreApplication::translate(c, "Select type"));
    label->setText(QCoreApplication::translate(c, "&Type:"));
    // Shown in place of the number at the range's minimum; value() still returns 0.
    type->setSpecialValueText(QCoreApplication::translate(c, "Undefined"));
    set_items(listWidget, c, {"Undefined", "Soma", "Axon", "Dendrite", "Apical dendrite"});
}

int SelectTypeDialog::value() const
{
    return type->value();
}

// The button box only emits accepted and rejected; closing the dialog is left to these slots.
void SelectTypeDialog::on_button_box_accepted()
{
    accept();
}

void SelectTypeDialog::on_button_box_rejected()
{
    reject();
}

// Works one way: a row sets the spin box, but a typed number does not move the row. Without a
// current row the argument is -1, which the spin box limits to 0.
void SelectTypeDialog::on_listWidget_currentRowChanged(int currentRow)
{
    type->setValue(currentRow);
}

// The item is not read; the accepted value is the one in the spin box.
void SelectTypeDialog::on_listWidget_itemActivated(QListWidgetItem*)
{
    accept();
}

// ---- Create and Rename -----------------------------------------------------------------------

NeuronNameDialog::NeuronNameDialog(QWidget* parent, const char* object_name, const char* title)
    : QDialog(parent), _context(object_name), _title(title)
{
    // _context and _title keep the pointers without copying the text, so both strings must outlive
    // the dialog; the subclasses pass literals.
    verticalLayout = begin_form(this, object_name, 320, 160, label);
    name = new QLineEdit(this);
    name->setObjectName(QStringLiteral("name"));
    name->setClearButtonEnabled(true);
    verticalLayout->addWidget(name);
    button_box = end_form(this, verticalLayout);
    label->setBuddy(name);
    retranslate();
    QMetaObject::connectSlotsByName(this);
}

void NeuronNameDialog::retranslate()
{
    // The translation context is the form's class name.
    const QString ctx =
        QString::fromLatin1(_context).replace(QLatin1String("__"), QLatin1String("::"));
    // "vorn__fix__CreateNeuronDialog" becomes "vorn::fix::CreateNeuronDialog". The byte array
    // needs a name of its own because constData() points into it during the calls below.
    const QByteArray c = ctx.toLatin1();
    setWindowTitle(QCoreApplication::translate(c.constData(), _title));
    label->setText(QCoreApplication::translate(c.constData(), "&Name:"));
    name->setPlaceholderText(QCoreApplication::translate(c.constData(), "Unnamed"));
}

QString NeuronNameDialog::text() const
{
    return name->text();
}

void NeuronNameDialog::on_button_box_accepted()
{
    // With a forbidden character in the name, OK does nothing and the dialog stays open for
    // correction.
    if (neuron_name_allowed(name->text().toStdString()))
        accept();
}

void NeuronNameDialog::on_button_box_rejected()
{
    reject();
}

// The base constructor connects the slots while the object is still a NeuronNameDialog, so an
// on_... slot declared in this subclass would not be connected by it.
CreateNeuronDialog::CreateNeuronDialog(QWidget* parent)
    : NeuronNameDialog(parent, "vorn__fix__CreateNeuronDialog", "Create Neuron")
{
}

RenameNeuronDialog::RenameNeuronDialog(QWidget* parent)
    : NeuronNameDialog(parent, "vorn__fix__RenameNeuronDialog", "Rename Neuron")
{
}

// ---- End as ----------------------------------------------------------------------------------

EndAsDialog::EndAsDialog(QWidget* parent) : QDialog(parent)
{
    verticalLayout = begin_form(this, "vorn__proofread__NodeStateDialog", 307, 317, label);
    state = new QLineEdit(this);
    state->setObjectName(QStringLiteral("state"));
    state->setClearButtonEnabled(true);
    verticalLayout->addWidget(state);
    listWidget = new QListWidget(this);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    // Must match the number of texts that retranslate sets.
    add_items(listWidget, 4);
    verticalLayout->addWidget(listWidget);
    button_box = end_form(this, verticalLayout);
    label->setBuddy(state);
    retranslate();
    QMetaObject::connectSlotsByName(this);
}

void EndAsDialog::retranslate()
{
    // Translations are looked up under this context, which differs from the C++ class name;
    // changing it would lose them.
    constexpr const char* c = "vorn::proofread::NodeStateDialog";
    setWindowTitle(QCoreApplication::translate(c, "Node State"));
    label->setText(QCoreApplication::translate(c, "&State:"));
    // Only a hint: while it shows, the field's text is empty.
    state->setPlaceholderText(QCoreApplication::translate(c, "Error"));
    set_items(listWidget, c, {"Bad end", "Tangle", "Uncertain branch", "Not resolvable"});
}

void EndAsDialog::on_button_box_accepted()
{
    accept();
}

void EndAsDialog::on_button_box_rejected()
{
    reject();
}

void EndAsDialog::on_listWidget_currentItemChanged(QListWidgetItem* item)
{
    // The item is null when the list loses its current row; the field then keeps its text.
    // Otherwise the row's text replaces what was typed and can be edited further.
    if (item)
        state->setText(item->text());
}

void EndAsDialog::on_listWidget_itemActivated(QListWidgetItem*)
{
    accept();
}

} // namespace vorn::fix

namespace vorn {

// The codes in _states are indexed by row, so they must keep the order of the labels and tips in
// retranslate: row 3 is "wontfix", shown as "Won't fix". Adding a state means changing all three,
// the item count and the array size.
ErrorStateDialog::ErrorStateDialog(QWidget* parent)
    : QDialog(parent), _states{"", "invalid", "fixed", "wontfix", "redundant", "deferred"}
{
    verticalLayout = fix::begin_form(this, "vorn__fix__ErrorStateDialog", 307, 317, label);
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("list"));
    fix::add_items(list, 6);
    verticalLayout->addWidget(list);
    button_box = fix::end_form(this, verticalLayout);
    label->setBuddy(list);
    retranslate();
    QMetaObject::connectSlotsByName(this);
    // Connected explicitly, as current_changed does not follow the on_... naming pattern.
    connect(list, &QListWidget::currentRowChanged, this, &ErrorStateDialog::current_changed);
    // No row is current yet and no signal has been sent, so this call gives OK its initial
    // disabled state.
    current_changed();
}

void ErrorStateDialog::retranslate()
{
    constexpr const char* c = "vorn::fix::ErrorStateDialog";
    setWindowTitle(QCoreApplication::translate(c, "Change error state"));
    label->setText(QCoreApplication::translate(c, "&State:"));
    fix::set_items(list, c,
                   {"Unconfirmed", "Invalid", "Fixed", "Won't fix", "Redundant", "Deferred"});
    const char* tips[] = {"Newly reported error.",
                          "Actually not an error.",
                          "The reported error is fixed.",
                          "The error is valid, but cannot be fixed.",
                          "The error is implied by another error report.",
                          "The error is deferred; need more information to resolve."};
    for (int i = 0; i < 6; ++i)
        list->item(i)->setToolTip(QCoreApplication::translate(c, tips[i]));
}

std::string_view ErrorStateDialog::state() const
{
    const int r = list->currentRow();
    // Without a current row r is -1, which becomes a huge index, and at() throws
    // std::out_of_range.
    return _states.at(static_cast<std::size_t>(r));
}

void ErrorStateDialog::disable_row(int row)
{
    // The row must be 0 to 5, since item() returns null for others.
    auto* it = list->item(row);
    it->setFlags(it->flags() & ~Qt::ItemIsEnabled);
    // Changing the flags does not change the current row, so no signal would update OK if this row
    // is the current one.
    current_changed();
}

void ErrorStateDialog::current_changed()
{
    auto* it = list->currentItem();
    const bool ok = it && (it->flags() & Qt::ItemIsEnabled);
    button_box->button(QDialogButtonBox::Ok)->setEnabled(ok);
}

void ErrorStateDialog::on_button_box_accepted()
{
    auto* it = list->currentItem();
    // Repeats the test of current_changed, so that accepting does not rest on the button's state
    // alone.
    if (it && (it->flags() & Qt::ItemIsEnabled))
        accept();
}

void ErrorStateDialog::on_button_box_rejected()
{
    reject();
}

void ErrorStateDialog::on_list_itemActivated(QListWidgetItem* item)
{
    if (item && (item->flags() & Qt::ItemIsEnabled)) {
        // state() reads the current row, not the activated item, so the item must become current
        // before the dialog is accepted.
        list->setCurrentItem(item);
        accept();
    }
}

} // namespace vorn
