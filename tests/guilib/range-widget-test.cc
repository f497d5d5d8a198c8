/*
 * Checks a two-slider range control and a slave copy of it that can be attached to a master. The
 * tests change the state through set_state(), typed text, slider moves or buttons, then compare
 * the numbers, the child widgets and the count of changed signals. Both kinds of widget have
 * children with the same object names, so one lookup helper serves both. Values are doubles
 * between two movable limits, while slider positions are integers from 0 to 1000 across those
 * limits. The later tests cover who is linked to whom, and what happens when either side is
 * destroyed.
 */
#include "gui-test.hh"
#include "vorn/gui/range-widget.hh"

#include <QAbstractButton>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <memory>

using vorn::range_widget;
using vorn::range_widget_slave;

namespace {

// The observable state of a master: limits, range, slider positions, texts, button states.
struct view {
    // Pointers to live children, owned by the widget: they show its current state without a new
    // lookup, but must not be used after it is destroyed.
    QSlider* slider0;
    QSlider* slider1;
    QLineEdit* line0;
    QLineEdit* line1;
    QAbstractButton* shrink;
    QAbstractButton* reset;
};

// Takes a plain QWidget so that it works for master and slave. findChild() gives null for a name
// that does not exist, and the tests would then crash on first use.
view view_of(QWidget& w)
{
    return {w.findChild<QSlider*>("slider0"),        w.findChild<QSlider*>("slider1"),
            w.findChild<QLineEdit*>("line0"),        w.findChild<QLineEdit*>("line1"),
            w.findChild<QAbstractButton*>("shrink"), w.findChild<QAbstractButton*>("reset")};
}

// Replaces the whole text: without selectAll() the keys would be inserted into the old number. The
// Return key commits the entry, as merely typing leaves it unfinished.
void type_into(QLineEdit* line, const QString& text)
{
    line->selectAll();
    QTest::keyClicks(line, text);
    QTest::keyClick(line, Qt::Key_Return);
}

} // namespace

class RangeWidgetTest : public QObject {
    Q_OBJECT

private slots:
    void starts_at_unit_range()
    {
        range_widget w;
        view v = view_of(w);
        QCOMPARE(v.slider0->value(), 0);
        QCOMPARE(v.slider1->value(), 1000);
        QCOMPARE(v.slider0->maximum(), 1000);
        QCOMPARE(v.line0->text(), QString("0.000"));
        QCOMPARE(v.line1->text(), QString("1.000"));
        // There is nothing to shrink when the range fills its limits, and nothing to reset when
        // both are already 0 to 1.
        QVERIFY(!v.shrink->isEnabled());
        QVERIFY(!v.reset->isEnabled());
        QCOMPARE(w.objectName(), QString("vorn__range_widget"));
    }

    void set_state_data()
    {
        // s0 to s3 are the input in the order lower, upper, lower limit, upper limit. The expected
        // l0, r0, r1, l1 run in ascending order instead, from limit to limit. p0 and p1 are slider
        // positions.
        QTest::addColumn<double>("s0");
        QTest::addColumn<double>("s1");
        QTest::addColumn<double>("s2");
        QTest::addColumn<double>("s3");
        QTest::addColumn<double>("l0");
        QTest::addColumn<double>("r0");
        QTest::addColumn<double>("r1");
        QTest::addColumn<double>("l1");
        QTest::addColumn<int>("p0");
        QTest::addColumn<int>("p1");
        QTest::addColumn<bool>("shrink");
        QTest::addColumn<bool>("reset");
        QTest::newRow("inside") << 0.2 << 0.6 << 0.0 << 1.0 << 0.0 << 0.2 << 0.6 << 1.0 << 200
                                << 600 << true << true;
        // Upper end below the lower one, limits on the wrong side: all collapse to 0.5. The
        // sliders stay clamped to their range.
        QTest::newRow("zero width")
            << 0.5 << 0.3 << 0.6 << 0.4 << 0.5 << 0.5 << 0.5 << 0.5 << 0 << 0 << false << true;
        // The limits 0.3 and 0.5 lie inside the range 0.2 to 0.6, so they move out to its ends and
        // the range stays. The sliders then stand at both extremes; shrink has nothing to do, but
        // reset does, since the limits are not 0 and 1.
        QTest::newRow("limits widened")
            << 0.2 << 0.6 << 0.3 << 0.5 << 0.2 << 0.2 << 0.6 << 0.6 << 0 << 1000 << false << true;
        QTest::newRow("unit") << 0.0 << 1.0 << 0.0 << 1.0 << 0.0 << 0.0 << 1.0 << 1.0 << 0 << 1000
                              << false << false;
        // The limits span 100, so 10 is 20 above the lower one and gives position 200, and 30 is
        // 40 above it and gives 400.
        QTest::newRow("wide limits") << 10.0 << 30.0 << -10.0 << 90.0 << -10.0 << 10.0 << 30.0
                                     << 90.0 << 200 << 400 << true << true;
    }

    void set_state()
    {
        QFETCH(double, s0);
        QFETCH(double, s1);
        QFETCH(double, s2);
        QFETCH(double, s3);
        range_widget w;
        // The spy is connected before set_state() so that it would catch a signal sent during the
        // call.
        QSignalSpy spy{&w, &range_widget::changed};
        w.set_state({s0, s1, s2, s3});
        view v = view_of(w);
        QTEST(w.lower_limit(), "l0");
        QTEST(w.lower(), "r0");
        QTEST(w.upper(), "r1");
        QTEST(w.upper_limit(), "l1");
        QTEST(v.slider0->value(), "p0");
        QTEST(v.slider1->value(), "p1");
        QCOMPARE(v.line0->text(), QString::number(w.lower(), 'f', 3));
        QCOMPARE(v.line1->text(), QString::number(w.upper(), 'f', 3));
        QTEST(v.shrink->isEnabled(), "shrink");
        QTEST(v.reset->isEnabled(), "reset");
        // Setting the state from code is silent; changed is reserved for actions on the widget, so
        // a caller that reacts to changed by calling set_state() starts no loop.
        QCOMPARE(spy.count(), 0);
    }

    void typed_lower_end_moves_limits()
    {
        range_widget w;
        w.set_state({0.2, 0.6, 0.0, 1.0});
        view v = view_of(w);
        QSignalSpy spy{&w, &range_widget::changed};

        // Below the lower limit: the limit follows, the upper slider is re-placed.
        type_into(v.line0, "-1");
        QCOMPARE(w.lower_limit(), -1.0);
        QCOMPARE(w.lower(), -1.0);
        QCOMPARE(v.slider0->value(), 0);
        // (0.6 + 1) / 2 = 0.8 of the way. The upper value itself has not changed, only its place
        // between the new limits.
        QCOMPARE(v.slider1->value(), 800); // 0.6 within [-1, 1]
        // One edit gives one signal even though a limit moved too. Its arguments are the lower and
        // upper end.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toDouble(), -1.0);
        QCOMPARE(spy.at(0).at(1).toDouble(), 0.6);

        // Above the upper end and the upper limit: both follow.
        type_into(v.line0, "3");
        QCOMPARE(w.lower(), 3.0);
        QCOMPARE(w.upper(), 3.0);
        QCOMPARE(w.upper_limit(), 3.0);
        QCOMPARE(v.line1->text(), QString("3.000"));
        // Both ends sit on the upper limit, hence 1000. This differs from the "zero width" row,
        // where the limits meet as well and both positions are 0.
        QCOMPARE(v.slider0->value(), 1000);
        QCOMPARE(v.slider1->value(), 1000);
        QVERIFY(!v.shrink->isEnabled());
        QCOMPARE(spy.count(), 2);

        // The same value again changes nothing.
        type_into(v.line0, "3");
        QCOMPARE(spy.count(), 2);
    }

    void typed_upper_end_moves_limits()
    {
        range_widget w;
        w.set_state({0.2, 0.6, 0.0, 1.0});
        view v = view_of(w);
        QSignalSpy spy{&w, &range_widget::changed};

        type_into(v.line1, "2");
        QCOMPARE(w.upper_limit(), 2.0);
        QCOMPARE(v.slider1->value(), 1000);
        // 0.2 / 2 = 0.1 of the way, so the lower slider moves from 200 to 100 while its value
        // stays.
        QCOMPARE(v.slider0->value(), 100); // 0.2 within [0, 2]

        type_into(v.line1, "-0.5");
        // -0.5 is below the lower end and the lower limit, so both are pulled down with the upper
        // end.
        QCOMPARE(w.lower_limit(), -0.5);
        QCOMPARE(w.lower(), -0.5);
        QCOMPARE(w.upper(), -0.5);
        QCOMPARE(v.line0->text(), QString("-0.500"));
        QCOMPARE(v.slider0->value(), 0);
        QCOMPARE(v.slider1->value(), 0);
        QCOMPARE(spy.count(), 2);
    }

    void lower_slider_drags_upper_along()
    {
        range_widget w;
        w.set_state({0.2, 0.6, 0.0, 1.0});
        view v = view_of(w);
        QSignalSpy spy{&w, &range_widget::changed};

        v.slider0->setValue(300);
        // QCOMPARE on doubles allows a tiny relative error, which a value computed from an integer
        // position may need.
        QCOMPARE(w.lower(), 0.3);
        QCOMPARE(v.line0->text(), QString("0.300"));
        QCOMPARE(w.upper(), 0.6);

        // 800 passes the upper end at 0.6, so that end is carried to 0.8. The move of the second
        // slider must not send a signal of its own: two drags, two signals.
        v.slider0->setValue(800);
        QCOMPARE(w.lower(), 0.8);
        QCOMPARE(w.upper(), 0.8);
        QCOMPARE(v.slider1->value(), 800);
        QCOMPARE(v.line1->text(), QString("0.800"));
        QVERIFY(!v.shrink->isEnabled());
        QVERIFY(v.reset->isEnabled());
        QCOMPARE(spy.count(), 2);

        // And the mirror image.
        v.slider1->setValue(100);
        QCOMPARE(w.lower(), 0.1);
        QCOMPARE(w.upper(), 0.1);
        QCOMPARE(v.slider0->value(), 100);
        QCOMPARE(spy.count(), 3);
    }

    void shrink_and_reset()
    {
        range_widget w;
        view v = view_of(w);
        QSignalSpy spy{&w, &range_widget::changed};

        // Reset at [0, 1] within [0, 1] does nothing (the button is disabled too).
        QMetaObject::invokeMethod(&w, "on_reset_clicked", Q_ARG(bool, false));
        // The slot is called by name because click() on a disabled button does nothing and would
        // leave the slot's own check untested.
        QCOMPARE(spy.count(), 0);

        w.set_state({0.2, 0.6, 0.0, 1.0});
        v.shrink->click();
        QCOMPARE(w.lower_limit(), 0.2);
        QCOMPARE(w.upper_limit(), 0.6);
        QCOMPARE(v.slider0->value(), 0);
        QCOMPARE(v.slider1->value(), 1000);
        QVERIFY(!v.shrink->isEnabled());
        QVERIFY(v.reset->isEnabled());
        // Shrinking moves the limits to the range and leaves the range alone, so no changed is
        // sent.
        QCOMPARE(spy.count(), 0);

        // Positions now span [0.2, 0.6].
        v.slider1->setValue(500);
        // Halfway between the limits: 0.2 + 0.5 * 0.4 = 0.4.
        QCOMPARE(w.upper(), 0.4);
        QCOMPARE(spy.count(), 1);

        v.reset->click();
        // Reset sets limits and range together, yet reports them once, with the range 0 to 1.
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toDouble(), 0.0);
        QCOMPARE(spy.at(1).at(1).toDouble(), 1.0);
        QCOMPARE(w.lower_limit(), 0.0);
        QCOMPARE(w.upper_limit(), 1.0);
        QCOMPARE(v.line0->text(), QString("0.000"));
        QCOMPARE(v.line1->text(), QString("1.000"));
        QCOMPARE(v.slider0->value(), 0);
        QCOMPARE(v.slider1->value(), 1000);
        QVERIFY(!v.shrink->isEnabled());
        QVERIFY(!v.reset->isEnabled());
    }

    void slave_drives_master()
    {
        range_widget m;
        range_widget_slave s;
        QCOMPARE(s.objectName(), QString("vorn__range_widget_slave"));
        m.set_state({0.2, 0.6, 0.0, 1.0});
        s.set_master(&m);
        QCOMPARE(s.master(), &m);
        view mv = view_of(m);
        view sv = view_of(s);
        // Attaching copies the master's present state into the slave; no further change is needed
        // to bring them in step.
        QCOMPARE(sv.slider0->value(), 200);
        QCOMPARE(sv.slider1->value(), 600);
        QVERIFY(sv.shrink->isEnabled());
        QVERIFY(sv.reset->isEnabled());

        QSignalSpy spy{&m, &range_widget::changed};
        // The move crosses the upper end at 0.6. The master works out the result and sends one
        // changed, and the slave's other slider follows to 700 as well.
        sv.slider0->setValue(700);
        QCOMPARE(mv.slider0->value(), 700);
        QCOMPARE(mv.slider1->value(), 700);
        QCOMPARE(sv.slider1->value(), 700);
        QCOMPARE(m.lower(), 0.7);
        QCOMPARE(m.upper(), 0.7);
        QCOMPARE(spy.count(), 1);
        QVERIFY(!sv.shrink->isEnabled());

        // The master keeps the slave in step.
        mv.slider1->setValue(900);
        QCOMPARE(sv.slider1->value(), 900);
        sv.shrink->click();
        QCOMPARE(m.lower_limit(), 0.7);
        QCOMPARE(m.upper_limit(), 0.9);
        QCOMPARE(sv.slider0->value(), 0);
        QCOMPARE(sv.slider1->value(), 1000);
        sv.reset->click();
        QCOMPARE(m.upper_limit(), 1.0);
        QVERIFY(!sv.reset->isEnabled());
        QVERIFY(!sv.shrink->isEnabled());
        // The three signals are the slave's drag, the master's drag and the reset; the shrink in
        // between is silent.
        QCOMPARE(spy.count(), 3);
    }

    void slaves_move_between_masters()
    {
        range_widget m1, m2;
        // Declared after the masters, so the slaves are destroyed first here; the opposite order
        // has its own test below.
        range_widget_slave a, b;
        m2.set_state({0.1, 0.2, 0.0, 1.0});
        a.set_master(&m1);

        // A second slave on m1 detaches the first.
        b.set_master(&m1);
        QCOMPARE(a.master(), nullptr);
        QCOMPARE(b.master(), &m1);
        QSignalSpy spy1{&m1, &range_widget::changed};
        // A detached slave can still be moved, but the move must no longer reach m1.
        view_of(a).slider0->setValue(500);
        QCOMPARE(spy1.count(), 0);
        QCOMPARE(view_of(m1).slider0->value(), 0);

        // Moving b to m2 leaves m1 without a slave.
        b.set_master(&m2);
        // 0.1 within [0, 1], taken over from m2 on attaching.
        QCOMPARE(view_of(b).slider0->value(), 100);
        view_of(m1).slider0->setValue(400);
        QCOMPARE(view_of(b).slider0->value(), 100);
        QSignalSpy spy2{&m2, &range_widget::changed};
        view_of(b).slider1->setValue(300);
        QCOMPARE(spy2.count(), 1);
        QCOMPARE(m2.upper(), 0.3);
        QCOMPARE(spy1.count(), 1); // only m1's own slider move

        // Attaching again to its own master re-makes the links, once.
        b.set_master(&m2);
        view_of(b).slider1->setValue(350);
        // The count goes from 1 to 2: one move still gives one signal after the repeated
        // attachment.
        QCOMPARE(spy2.count(), 2);
    }

    void either_side_may_die_first()
    {
        // The slave goes first: the master forgets it and takes a new one.
        auto m = std::make_unique<range_widget>();
        {
            range_widget_slave s;
            s.set_master(m.get());
        }
        // If the master still held its link to the destroyed slave, this move would reach a dead
        // object.
        view_of(*m).slider0->setValue(300);
        range_widget_slave s2;
        s2.set_master(m.get());
        QCOMPARE(view_of(s2).slider0->value(), 300);

        // The master goes first: the slave is left without one and can be attached elsewhere.
        m.reset();
        QCOMPARE(s2.master(), nullptr);
        // Moving a slave without a master must be harmless. The position 600 is then lost on
        // attaching, as the new master's state replaces it.
        view_of(s2).slider0->setValue(600);
        range_widget m2;
        s2.set_master(&m2);
        QCOMPARE(view_of(s2).slider0->value(), 0);
        view_of(s2).slider0->setValue(600);
        QCOMPARE(m2.lower(), 0.6);

        // A slave destroyed while attached, then its master re-targeted by another slave.
        auto s3 = std::make_unique<range_widget_slave>();
        // This takes m2 away from s2. Once s3 is gone, m2 must be free for s2 to attach again.
        s3->set_master(&m2);
        s3.reset();
        s2.set_master(&m2);
        QCOMPARE(s2.master(), &m2);
    }

    void screenshots()
    {
        QWidget box;
        // The parent box owns both widgets and deletes them, so there is no delete here.
        auto* m = new range_widget{&box};
        auto* s = new range_widget_slave{&box};
        m->move(0, 0);
        s->move(0, 130);
        box.resize(220, 220);
        m->set_state({0.25, 0.75, 0.0, 1.0});
        s->set_master(m);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        vorn_test::screenshot(box, "range-widgets");
    }
};

VORN_GUI_TEST_MAIN(RangeWidgetTest)

#include "range-widget-test.moc"
