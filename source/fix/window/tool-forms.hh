// The forms of the editor's three tool dialogs, Channels, Quality and Property: plain QDialogs
// that the main window creates before its own form, so that the window's slots bind to their
// widgets by object name.
#pragma once

class QBoxLayout;
class QComboBox;
class QDialog;
class QDialogButtonBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QSlider;
class QTextBrowser;
class QVBoxLayout;

namespace vorn {
class range_widget;
}

namespace vorn::fix::Ui {

// The pointers have no initial value and may be read only after setupUi. Two frames of the same
// build, global and close-up, each hold a combo box for the series and a range widget.
struct ChannelsDialog {
    QHBoxLayout* horizontalLayout_2;
    QVBoxLayout* verticalLayout;
    QFrame* frame_global;
    QVBoxLayout* verticalLayout_4;
    QHBoxLayout* horizontalLayout_4;
    QLabel* label_6;
    QComboBox* select_global;
    range_widget* xfunc_global;
    QFrame* frame_closeup;
    QVBoxLayout* verticalLayout_3;
    QHBoxLayout* horizontalLayout_5;
    QLabel* label_7;
    QComboBox* select_closeup;
    range_widget* xfunc_closeup;
    QVBoxLayout* verticalLayout_7;
    QVBoxLayout* verticalLayout_2;
    QLabel* label_5;
    QListWidget* listWidget;

    void setupUi(QDialog* d);
    // Needs setupUi to have run, and can be called again after a language change because it only
    // sets texts.
    void retranslateUi(QDialog* d);
};

// The combo box and both sliders are created without entries or ranges; Window::read_settings
// fills them in.
struct QualityDialog {
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayout_6;
    QLabel* label;
    QComboBox* select_scale;
    QLabel* label_3;
    QSlider* total_slices;
    QLabel* label_2;
    QSlider* shown_slices;
    QDialogButtonBox* quality_button_box;

    void setupUi(QDialog* d);
    void retranslateUi(QDialog* d);
};

// The labels addr, user, tier, stage and tier2 show values that Adapter::set_property picks by
// these same names; the numbered labels beside them are their captions.
struct PropertyDialog {
    QHBoxLayout* horizontalLayout_3;
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayout_2;
    QLabel* label_4;
    QLabel* addr;
    QHBoxLayout* horizontalLayout;
    QLabel* label_2;
    QLabel* user;
    QLabel* label_3;
    QLabel* tier;
    QHBoxLayout* horizontalLayout1;
    QLabel* label_21;
    QLabel* stage;
    QLabel* label_31;
    QLabel* tier2;
    QLabel* label;
    QTextBrowser* pos_info;
    QVBoxLayout* verticalLayout_3;
    QLabel* label_5;
    QTextBrowser* model_stats;
    QHBoxLayout* horizontalLayout_5;
    QPushButton* update_details;

    void setupUi(QDialog* d);
    void retranslateUi(QDialog* d);
};

} // namespace vorn::fix::Ui
