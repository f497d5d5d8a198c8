// The small dialogs that ask for the one value an editing operation needs: the neurite type of
// Attach, a neuron name for Create and Rename, the end state of End as, and the error state of
// Report error and Resolve error. Each is shown window-modal; the window reads the value when it
// finishes accepted.
#pragma once

#include <QDialog>
#include <array>
#include <string_view>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QSpinBox;
class QVBoxLayout;

namespace vorn::fix {

// Whether a neuron name may be committed: no byte of its UTF-8 form is one of / < > : " \ | ? *,
// a line feed, a carriage return or a zero byte (bytes of multi-byte characters never are).
bool neuron_name_allowed(std::string_view utf8);

class SelectTypeDialog : public QDialog {
    Q_OBJECT

public:
    explicit SelectTypeDialog(QWidget* parent = nullptr);
    // The neurite type 0 to 15.
    int value() const;

    QVBoxLayout* verticalLayout;
    QLabel* label;
    QSpinBox* type;
    QListWidget* listWidget;
    QDialogButtonBox* button_box;

private slots:
    void on_button_box_accepted();
    void on_button_box_rejected();
    void on_listWidget_currentRowChanged(int currentRow);
    void on_listWidget_itemActivated(QListWidgetItem* item);

private:
    void retranslate();
};

// Create Neuron and Rename Neuron: one name field; OK accepts only an allowed name.
class NeuronNameDialog : public QDialog {
    Q_OBJECT

public:
    NeuronNameDialog(QWidget* parent, const char* object_name, const char* title);
    QString text() const;

    QVBoxLayout* verticalLayout;
    QLabel* label;
    QLineEdit* name;
    QDialogButtonBox* button_box;

private slots:
    void on_button_box_accepted();
    void on_button_box_rejected();

private:
    void retranslate();
    const char* _context;
    const char* _title;
};

class CreateNeuronDialog : public NeuronNameDialog {
    Q_OBJECT
public:
    explicit CreateNeuronDialog(QWidget* parent = nullptr);
};

class RenameNeuronDialog : public NeuronNameDialog {
    Q_OBJECT
public:
    explicit RenameNeuronDialog(QWidget* parent = nullptr);
};

// End as: a free state text with four common states to pick from.
class EndAsDialog : public QDialog {
    Q_OBJECT

public:
    explicit EndAsDialog(QWidget* parent = nullptr);

    QVBoxLayout* verticalLayout;
    QLabel* label;
    QLineEdit* state;
    QListWidget* listWidget;
    QDialogButtonBox* button_box;

private slots:
    void on_button_box_accepted();
    void on_button_box_rejected();
    void on_listWidget_currentItemChanged(QListWidgetItem* item);
    void on_listWidget_itemActivated(QListWidgetItem* item);

private:
    void retranslate();
};

} // namespace vorn::fix

namespace vorn {

// The error state of Report error and Resolve error: six rows. OK stays disabled until a row
// that can be chosen is current, so an accepted dialog always names a state.
class ErrorStateDialog : public QDialog {
    Q_OBJECT

public:
    explicit ErrorStateDialog(QWidget* parent = nullptr);
    // The state code of the current row ("", "invalid", "fixed", "wontfix", "redundant",
    // "deferred"); requires a current row.
    std::string_view state() const;
    // Makes a row impossible to choose (Report error: rows 0, 1 and 4).
    void disable_row(int row);

    QVBoxLayout* verticalLayout;
    QLabel* label;
    QListWidget* list;
    QDialogButtonBox* button_box;

private slots:
    void on_button_box_accepted();
    void on_button_box_rejected();
    void on_list_itemActivated(QListWidgetItem* item);
    void current_changed();

private:
    void retranslate();
    std::array<std::string_view, 6> _states;
};

} // namespace vorn
