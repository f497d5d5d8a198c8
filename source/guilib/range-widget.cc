/*
 * Lets the user choose a lower and an upper value with two sliders and two text fields, optionally
 * mirrored by the sliders and buttons of a slave widget. The master holds the state: the values
 * _r0 and _r1, the limits _l0 and _l1 around them, and the slider positions _p0 and _p1 on a scale
 * of 0 to 1000. Typed text is turned into positions and slider moves into values. The slave's
 * controls call the master's slots, and the master writes back with signals blocked, so an update
 * does not come round again.
 */
#include "vorn/gui/range-widget.hh"

#include "ui_range-widget-slave.h"
#include "ui_range-widget.h"

#include <QDoubleValidator>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorn {

namespace {

void set_slider(QAbstractSlider* slider, int p)
{
    // Null when no slave is attached.
    if (!slider)
        return;
    QSignalBlocker block{slider};
    slider->setValue(std::clamp(p, 0, 1000));
}

void set_line(QLineEdit* line, double v)
{
    // The field shows three decimals, while the stored value keeps its full precision.
    QSignalBlocker block{line};
    line->setText(QString::number(v, 'f', 3));
}

} // namespace

// The master's form and its links to the attached slave. The links are guarded pointers: a
// slave destroyed before its master clears them, so the master never reaches a dead slave.
struct range_widget::PRIV {
    Ui::range_widget ui;
    QPointer<range_widget_slave> slave;
    QPointer<QAbstractSlider> slave_slider0;
    QPointer<QAbstractSlider> slave_slider1;
    QPointer<QAbstractButton> slave_shrink;
    QPointer<QAbstractButton> slave_reset;
    // Handles of the links from the slave's controls to the master, kept so that detaching cuts
    // exactly these and no other connection.
    QMetaObject::Connection conn_slider0;
    QMetaObject::Connection conn_slider1;
    QMetaObject::Connection conn_shrink;
    QMetaObject::Connection conn_reset;
    QMetaObject::Connection conn_destroyed;

    // Breaks the links to the attached slave. A link whose sender is already gone was broken by
    // Qt itself and is only cleared.
    void detach_slave();
};

struct range_widget_slave::PRIV {
    Ui::range_widget_slave ui;
    QPointer<range_widget> master;
};

namespace {

void drop_link(QMetaObject::Connection& conn, const QObject* sender)
{
    // An emptied handle is skipped, so dropping a link twice does no harm.
    if (conn && sender && !QObject::disconnect(conn))
        throw std::runtime_error{"failed to disconnect"};
    conn = {};
}

} // namespace

void range_widget::PRIV::detach_slave()
{
    drop_link(conn_slider0, slave_slider0);
    slave_slider0 = nullptr;
    drop_link(conn_slider1, slave_slider1);
    slave_slider1 = nullptr;
    drop_link(conn_shrink, slave_shrink);
    slave_shrink = nullptr;
    drop_link(conn_reset, slave_reset);
    slave_reset = nullptr;
    drop_link(conn_destroyed, slave);
    slave = nullptr;
}

range_widget::range_widget(QWidget* parent) : QWidget{parent}, _priv{std::make_unique<PRIV>()}
{
    auto& ui = _priv->ui;
    ui.setupUi(this);
    // The slots are already connected by setupUi; without the blockers these starting values would
    // be handled as user input.
    QSignalBlocker b0{ui.slider0}, b1{ui.slider1}, b2{ui.line0}, b3{ui.line1};
    ui.slider0->setRange(0, 1000);
    ui.slider1->setRange(0, 1000);
    ui.slider0->setValue(0);
    ui.slider1->setValue(1000);
    ui.line0->setText(QString::number(0.0, 'f', 3));
    ui.line1->setText(QString::number(1.0, 'f', 3));
    auto* validator = new QDoubleValidator{this};
    ui.line0->setValidator(validator);
    ui.line1->setValidator(validator);
}

range_widget::~range_widget()
{
    // Our form's children outlive this body; keep their late signals away from the freed record.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
    // The slave may outlive us: leave it without links into this widget.
    auto& mp = *_priv;
    if (range_widget_slave* slave = mp.slave) {
        // The destroyed handler refers to the record that is about to be freed, so its link has to
        // go now. Results are ignored because some handles may be empty.
        for (auto* conn : {&mp.conn_slider0, &mp.conn_slider1, &mp.conn_shrink, &mp.conn_reset,
                           &mp.conn_destroyed})
            QObject::disconnect(*conn);
        // Left alone, this guarded pointer would clear itself in a base class destructor, when
        // _priv is already gone.
        slave->_priv->master = nullptr;
    }
}

// Maps a value to the slider scale: with limits 2 and 4, 2.5 gives 0.5 * 1000 / 2 = 250.
int range_widget::position(double x) const
{
    // Coinciding limits have no positions in between; the whole (empty) range maps to 0.
    double q = _l1 != _l0 ? (x - _l0) * 1000 / (_l1 - _l0) : 0;
    // Infinite operands can yield NaN, which has no integer to round to.
    if (std::isnan(q))
        q = 0;
    // Sliders clamp to 0..1000 anyway; keep far-off values from overflowing the conversion.
    return static_cast<int>(std::lround(std::clamp(q, -1.0, 1001.0)));
}

// The inverse of position(): with limits 2 and 4, 250 gives 2 * 250 / 1000 + 2 = 2.5.
double range_widget::value(int p) const
{
    return (_l1 - _l0) * p / 1000 + _l0;
}

void range_widget::set_text0()
{
    set_line(_priv->ui.line0, _r0);
}

void range_widget::set_text1()
{
    set_line(_priv->ui.line1, _r1);
}

// Records the position and moves both lower sliders silently; telling listeners is left to the
// caller.
void range_widget::set_p0(int p)
{
    _p0 = p;
    set_slider(_priv->ui.slider0, p);
    set_slider(_priv->slave_slider0, p);
}

void range_widget::set_p1(int p)
{
    _p1 = p;
    set_slider(_priv->ui.slider1, p);
    set_slider(_priv->slave_slider1, p);
}

// Shrinking needs a non-empty range that does not already fill the limits; resetting needs
// anything that differs from 0 and 1.
void range_widget::update_buttons()
{
    bool shrink = _r0 < _r1 && (_l0 != _r0 || _r1 != _l1);
    bool reset = !(_l0 == 0 && _l1 == 1 && _r0 == 0 && _r1 == 1);
    _priv->ui.shrink->setEnabled(shrink);
    _priv->ui.reset->setEnabled(reset);
    if (_priv->slave_shrink)
        _priv->slave_shrink->setEnabled(shrink);
    if (_priv->slave_reset)
        _priv->slave_reset->setEnabled(reset);
}

// Takes lower value, upper value, lower limit and upper limit, and repairs their order around the
// lower value: {0.5, 0.2, 0.6, 0.4} makes all four 0.5. It does not emit changed.
void range_widget::set_state(const std::array<double, 4>& s)
{
    double l0 = std::min(s[0], s[2]);
    double r0 = s[0];
    double r1 = std::max(s[0], s[1]);
    double l1 = std::max(r1, s[3]);
    if (r0 != _r0) {
        _r0 = r0;
        set_text0();
    }
    if (r1 != _r1) {
        _r1 = r1;
        set_text1();
    }
    // position() uses both limits, so they are stored before either position is worked out.
    _l0 = l0;
    _l1 = l1;
    if (int p = position(_r0); p != _p0)
        set_p0(p);
    if (int p = position(_r1); p != _p1)
        set_p1(p);
    update_buttons();
}

void range_widget::on_line0_editingFinished()
{
    double v = _priv->ui.line0->text().toDouble();
    if (v == _r0)
        return;
    _r0 = v;
    // A value below the limits widens them, which shifts the upper slider though its value stays:
    // with limits 0 and 1 and _r1 at 0.5, typing -1 moves _p1 from 500 to 750.
    if (v < _l0) {
        _l0 = v;
        set_p1(position(_r1));
    } else if (v > _r1) {
        // Passing the upper value drags it along. The limit must grow first: with limits 0 and 1,
        // typing 2 makes _l1 2, and both sliders then go to 1000.
        if (v > _l1)
            _l1 = v;
        set_p1(position(v));
        _r1 = v;
        set_text1();
    }
    set_p0(position(v));
    update_buttons();
    emit changed(_r0, _r1);
}

void range_widget::on_line1_editingFinished()
{
    double v = _priv->ui.line1->text().toDouble();
    if (v == _r1)
        return;
    _r1 = v;
    // Mirrors the lower field: with limits 0 and 1 and _r0 at 0.5, typing 2 moves _p0 from 500 to
    // 250.
    if (v > _l1) {
        _l1 = v;
        set_p0(position(_r0));
    } else if (v < _r0) {
        if (v < _l0)
            _l0 = v;
        set_p0(position(v));
        _r0 = v;
        set_text0();
    }
    set_p1(position(v));
    update_buttons();
    emit changed(_r0, _r1);
}

// Steps after the lower position became p: drag the upper end along when it is passed.
void range_widget::lower_moved(int p)
{
    // With limits 0 and 1 and _p1 at 200, moving the lower slider to 250 sets both values to 0.25
    // and both positions to 250.
    if (_p1 < p) {
        if (double v = value(p); v != _r1) {
            _r1 = v;
            set_text1();
        }
        set_p1(p);
    }
    if (double v = value(p); v != _r0) {
        _r0 = v;
        set_text0();
    }
    update_buttons();
    emit changed(_r0, _r1);
}

// The counterpart for the upper end; the caller has already stored p in _p1.
void range_widget::upper_moved(int p)
{
    if (p < _p0) {
        if (double v = value(p); v != _r0) {
            _r0 = v;
            set_text0();
        }
        set_p0(p);
    }
    if (double v = value(p); v != _r1) {
        _r1 = v;
        set_text1();
    }
    update_buttons();
    emit changed(_r0, _r1);
}

void range_widget::on_slider0_valueChanged(int p)
{
    if (p == _p0)
        return;
    _p0 = p;
    // The master's own slider already stands at p, so just the slave's has to follow.
    set_slider(_priv->slave_slider0, p);
    lower_moved(p);
}

void range_widget::on_slider1_valueChanged(int p)
{
    if (p == _p1)
        return;
    _p1 = p;
    set_slider(_priv->slave_slider1, p);
    upper_moved(p);
}

// The same steps with the roles swapped: the slave's slider has moved and the master's follows.
void range_widget::slave_slider0_changed(int p)
{
    if (p == _p0)
        return;
    _p0 = p;
    set_slider(_priv->ui.slider0, p);
    lower_moved(p);
}

void range_widget::slave_slider1_changed(int p)
{
    if (p == _p1)
        return;
    _p1 = p;
    set_slider(_priv->ui.slider1, p);
    upper_moved(p);
}

void range_widget::on_shrink_clicked(bool)
{
    if (_r0 >= _r1 || (_l0 == _r0 && _l1 == _r1))
        return;
    // Values 0.25 and 0.75 become the limits, so the sliders go to 0 and 1000. The values
    // themselves stay, hence no changed signal.
    _l0 = _r0;
    _l1 = _r1;
    set_p0(position(_r0));
    set_p1(position(_r1));
    update_buttons();
}

void range_widget::on_reset_clicked(bool)
{
    // Noted before the values are overwritten, so that a text field is rewritten just when its
    // value differs.
    bool r0 = _r0 != 0, r1 = _r1 != 1;
    if (!r0 && !r1 && _l0 == 0 && _l1 == 1)
        return;
    _r0 = 0;
    _r1 = 1;
    _l0 = 0;
    _l1 = 1;
    if (r0)
        set_text0();
    if (r1)
        set_text1();
    set_p0(0);
    set_p1(1000);
    update_buttons();
    emit changed(_r0, _r1);
}

range_widget_slave::range_widget_slave(QWidget* parent)
    : QWidget{parent}, _priv{std::make_unique<PRIV>()}
{
    auto& ui = _priv->ui;
    ui.setupUi(this);
    QSignalBlocker b0{ui.slider0}, b1{ui.slider1};
    ui.slider0->setRange(0, 1000);
    ui.slider1->setRange(0, 1000);
    ui.slider0->setValue(0);
    ui.slider1->setValue(1000);
}

range_widget_slave::~range_widget_slave() = default;

range_widget* range_widget_slave::master() const
{
    return _priv->master.data();
}

// Attaches this slave to a master, or just detaches it when given null. A master has one slave at
// a time, so a previous one is released first; attaching to the same master again renews the
// links.
void range_widget_slave::set_master(range_widget* master)
{
    if (master && master->_priv->slave) {
        range_widget_slave* old = master->_priv->slave;
        master->_priv->detach_slave();
        old->_priv->master = nullptr;
    }
    if (range_widget* own = _priv->master.data()) {
        // The first block may already have detached this slave from the same master.
        if (own->_priv->slave == this)
            own->_priv->detach_slave();
        _priv->master = nullptr;
    }
    if (!master)
        return;

    auto& ui = _priv->ui;
    auto& mp = *master->_priv;
    _priv->master = master;
    // Copies the master's present state before connecting, so the slave starts in step and sends
    // nothing back.
    set_slider(ui.slider0, mp.ui.slider0->value());
    set_slider(ui.slider1, mp.ui.slider1->value());
    ui.shrink->setEnabled(mp.ui.shrink->isEnabled());
    ui.reset->setEnabled(mp.ui.reset->isEnabled());

    if ((mp.conn_slider0 = connect(ui.slider0, &QAbstractSlider::valueChanged, master,
                                   &range_widget::slave_slider0_changed)))
        mp.slave_slider0 = ui.slider0;
    if ((mp.conn_slider1 = connect(ui.slider1, &QAbstractSlider::valueChanged, master,
                                   &range_widget::slave_slider1_changed)))
        mp.slave_slider1 = ui.slider1;
    if ((mp.conn_shrink = connect(ui.shrink, &QAbstractButton::clicked, master,
                                  &range_widget::on_shrink_clicked)))
        mp.slave_shrink = ui.shrink;
    if ((mp.conn_reset =
             connect(ui.reset, &QAbstractButton::clicked, master, &range_widget::on_reset_clicked)))
        mp.slave_reset = ui.reset;
    mp.slave = this;
    // A slave destroyed first takes its links with it; Qt has broken the connections already.
    mp.conn_destroyed = connect(this, &QObject::destroyed, master, [&mp] {
        mp.conn_slider0 = mp.conn_slider1 = mp.conn_shrink = mp.conn_reset = {};
        mp.conn_destroyed = {};
        mp.slave = nullptr;
    });
}

// Moves of the slave's sliders reach the master through the links made in set_master, so these
// slots do nothing.
void range_widget_slave::on_slider0_valueChanged(int) {}

void range_widget_slave::on_slider1_valueChanged(int) {}

} // namespace vorn
