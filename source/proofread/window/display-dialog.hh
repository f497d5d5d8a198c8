// The display settings dialog of the proofreading window: the close-up channel and its
// contrast range.
#pragma once

#include <QDialog>

class QComboBox;
class QGroupBox;

namespace vorn {
class range_widget;
}

namespace vorn::proofread {

class DisplayDialog : public QDialog {
    Q_OBJECT
public:
    explicit DisplayDialog(QWidget* parent = nullptr);
    ~DisplayDialog() override;
    void retranslateUi();

    QGroupBox* frame_closeup;
    QComboBox* select_closeup; // item data: the 1-based channel number
    range_widget* xfunc_closeup;
};

} // namespace vorn::proofread
