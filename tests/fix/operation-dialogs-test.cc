// The operation dialogs on their own: the neuron-name check, the type spin box and list, the
// end-state list, and the error states.
#include "fix/dialogs/operation-dialogs.hh"
#include "window-fixture.hh"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

namespace vorn::fix::test {
namespace {

// Drives each dialog through its widgets and checks what its accessors and the finished signal
// report. A dialog is built afresh for each case, so no selection carries over between tests.
// Where acceptance matters, the order is spy, open, input, then trigger, and the spy's count tells
// a closed dialog from one that refused. The list tests rely on row order, because a row's index
// decides the value, text or code read back.
class OperationDialogs : public WindowTest {};

TEST_F(OperationDialogs, NeuronNameCheck)
{
    struct row {
        const char* name;
        bool accepted;
    };
    const std::vector<row> rows = {
        {"Cell 12", true},      {"", true},
        {"Zelle größer", true}, {"神経細胞", true},
        {"a/b", false},         {"a:b", false},
        {"say \"hi\"", false},  {"two\nlines", false},
        {"cr\r", false},        {"back\\slash", false},
        {"a|b", false},         {"why?", false},
        {"*", false},           {"<x>", false},
    };
    for (const auto& r : rows) {
        for (bool create : {true, false}) {
            std::unique_ptr<NeuronNameDialog> d;
            if (create)
                d = std::make_unique<CreateNeuronDialog>();
            else
                d = std::make_unique<RenameNeuronDialog>();
            // The spy must exist before the click, since finished fires during it: "Cell 12"
            // leaves one entry, "a/b" none.
            QSignalSpy finished(d.get(), &QDialog::finished);
            d->open();
            d->name->setText(QString::fromUtf8(r.name));
            d->button_box->button(QDialogButtonBox::Ok)->click();
            EXPECT_EQ(finished.size(), r.accepted ? 1 : 0) << r.name;
            if (r.accepted)
                EXPECT_EQ(finished[0][0].toInt(), QDialog::Accepted);
            else
                EXPECT_TRUE(d->isVisible()) << r.name;
            EXPECT_EQ(d->text().toStdString(), r.name); // unchanged either way
        }
    }
    // The explicit length keeps the embedded NUL in the view; as a plain C string in the table,
    // the name would end after "a".
    EXPECT_FALSE(neuron_name_allowed(std::string_view("a\0b", 3)));
}

TEST_F(OperationDialogs, SelectType)
{
    SelectTypeDialog d;
    EXPECT_EQ(d.type->text(), "Undefined");
    d.listWidget->setCurrentRow(2);
    // The row index is the type value, so row 2 gives 2.
    EXPECT_EQ(d.value(), 2);
    d.type->setValue(15);
    d.type->stepUp(); // wraps to the start
    EXPECT_EQ(d.value(), 0);
    EXPECT_EQ(d.type->text(), "Undefined");
    QSignalSpy finished(&d, &QDialog::finished);
    d.open();
    d.listWidget->setCurrentRow(4);
    // Emitting the signal directly stands in for activating the item by mouse or keyboard, which
    // must accept the dialog without OK.
    emit d.listWidget->itemActivated(d.listWidget->item(4));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toInt(), QDialog::Accepted);
    EXPECT_EQ(d.value(), 4);
}

TEST_F(OperationDialogs, EndAsStateText)
{
    EndAsDialog d;
    EXPECT_EQ(d.state->text(), "");
    // With no row chosen the text stays empty, and "Error" is only the placeholder.
    EXPECT_EQ(d.state->placeholderText(), "Error");
    d.listWidget->setCurrentRow(3);
    EXPECT_EQ(d.state->text(), "Not resolvable");
}

TEST_F(OperationDialogs, ErrorStates)
{
    ErrorStateDialog d;
    const char* codes[] = {"", "invalid", "fixed", "wontfix", "redundant", "deferred"};
    for (int r = 0; r < 6; ++r) {
        d.list->setCurrentRow(r);
        EXPECT_EQ(d.state(), codes[r]);
    }
    EXPECT_EQ(d.list->item(3)->text(), "Won't fix");
    // A row that cannot be chosen: OK goes off while it is current.
    d.disable_row(5);
    // Row 5 is still current from the loop's last pass, so disabling it must update OK at once,
    // without a row change.
    EXPECT_FALSE(d.button_box->button(QDialogButtonBox::Ok)->isEnabled());
    d.list->setCurrentRow(2);
    EXPECT_TRUE(d.button_box->button(QDialogButtonBox::Ok)->isEnabled());
}

} // namespace
} // namespace vorn::fix::test
