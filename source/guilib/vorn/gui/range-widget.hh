// The two-handle range editor of the Qt clients and its compact follower.
//
// A range_widget edits a range [R0, R1] inside limits [L0, L1] with two sliders (positions
// 0..1000 across the limits), two text fields and the "Reset" and "Shrink" buttons. A
// range_widget_slave is a small copy (two sliders, two tool buttons) that drives one master:
// its sliders and buttons act on the master, and the master keeps them in step.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>

class QAbstractButton;
class QAbstractSlider;

namespace vorn {

class range_widget_slave;

class range_widget : public QWidget {
    Q_OBJECT

public:
    explicit range_widget(QWidget* parent = nullptr);
    ~range_widget() override;

    // Sets range and limits from s = {R0, R1 (raised to R0), L0 (lowered to R0), L1 (raised to
    // R1)}; emits nothing.
    void set_state(const std::array<double, 4>& s);

    double lower_limit() const { return _l0; }
    double upper_limit() const { return _l1; }
    double lower() const { return _r0; }
    double upper() const { return _r1; }

signals:
    // A user action changed the range.
    void changed(double lower, double upper);

private slots:
    void on_line0_editingFinished();
    void on_line1_editingFinished();
    void on_slider0_valueChanged(int p);
    void on_slider1_valueChanged(int p);
    void on_shrink_clicked(bool checked);
    void on_reset_clicked(bool checked);
    void slave_slider0_changed(int p);
    void slave_slider1_changed(int p);

private:
    struct PRIV;
    friend class range_widget_slave;

    int position(double x) const;
    double value(int p) const;
    void set_text0();
    void set_text1();
    void set_p0(int p);
    void set_p1(int p);
    void update_buttons();
    void lower_moved(int p);
    void upper_moved(int p);

    std::unique_ptr<PRIV> _priv;
    double _l0 = 0;
    double _l1 = 1;
    double _r0 = 0;
    double _r1 = 1;
    int _p0 = 0;
    int _p1 = 1000;
};

class range_widget_slave : public QWidget {
    Q_OBJECT

public:
    explicit range_widget_slave(QWidget* parent = nullptr);
    ~range_widget_slave() override;

    // Attaches this slave to master, detaching it from its former master and detaching the
    // master's former slave. Throws std::runtime_error "failed to disconnect" when Qt refuses
    // to break one of the old links.
    void set_master(range_widget* master);
    range_widget* master() const;

private slots:
    void on_slider0_valueChanged(int p);
    void on_slider1_valueChanged(int p);

private:
    struct PRIV;
    friend class range_widget;

    std::unique_ptr<PRIV> _priv;
};

} // namespace vorn
