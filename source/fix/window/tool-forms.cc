/*
 * Builds the widget trees of three tool dialogs in code and sets their translated texts. Each
 * setupUi names and sizes the dialog, installs a top layout, fills it through the small helpers,
 * then calls retranslateUi, which needs the labels to exist, and connects slots by name last.
 * Object names are part of the contract: a name such as select_global has to match the middle of
 * the slot on_select_global_currentIndexChanged, or the connection is not made. The widgets belong
 * to the dialog, and the struct members only point at them.
 */
#include "fix/window/tool-forms.hh"

#include "vorn/gui/range-widget.hh"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace vorn::fix::Ui {

namespace {

// Creates a child widget of parent, which then owns it, and gives it the object name by which
// slots are matched.
template <class T, class P>
T* make(P* parent, const char* name)
{
    auto* w = new T(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// The layout starts without a parent; the addLayout call that nests it hands it to the outer
// layout, so each result has to be added to one.
template <class L>
L* layout(const char* name)
{
    auto* l = new L();
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// Adds a gap that takes the spare width and so pushes what follows to the right; w and h are only
// the preferred size, and the layout owns the item.
void spacer(QBoxLayout* l, int w, int h)
{
    l->addItem(new QSpacerItem(w, h, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

// A name the caller has already given the dialog is kept. The size is only a starting value,
// because the SetFixedSize constraint on each top layout holds the shown dialog at its size hint.
void begin(QDialog* d, const char* name, int w, int h)
{
    if (d->objectName().isEmpty())
        d->setObjectName(QString::fromLatin1(name));
    d->resize(w, h);
}

// The context is passed by hand because the form structs are not QObjects and have no tr of their
// own; it has to equal the context in the translation files.
QString tr(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

} // namespace

void ChannelsDialog::setupUi(QDialog* d)
{
    begin(d, "vorn__fix__ChannelsDialog", 320, 320);
    horizontalLayout_2 = new QHBoxLayout(d);
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setSizeConstraint(QLayout::SetFixedSize);
    verticalLayout = layout<QVBoxLayout>("verticalLayout");
    // Builds one framed channel block and stores its parts through the reference parameters. It
    // appends to verticalLayout, so that layout has to be assigned before the first call, and the
    // call order sets the order on screen.
    auto frame = [&](const char* fname, const char* vname, const char* hname, const char* lname,
                     const char* cname, const char* xname, QFrame*& f, QVBoxLayout*& v,
                     QHBoxLayout*& h, QLabel*& l, QComboBox*& c, range_widget*& x) {
        f = make<QFrame>(d, fname);
        f->setFrameShape(QFrame::StyledPanel);
        f->setFrameShadow(QFrame::Raised);
        // Passing f installs this layout on the frame, while h is created free and joins it
        // through addLayout.
        v = new QVBoxLayout(f);
        v->setObjectName(QString::fromLatin1(vname));
        h = layout<QHBoxLayout>(hname);
        l = make<QLabel>(f, lname);
        h->addWidget(l);
        spacer(h, 20, 20);
        c = make<QComboBox>(f, cname);
        h->addWidget(c);
        v->addLayout(h);
        x = make<range_widget>(f, xname);
        v->addWidget(x);
        verticalLayout->addWidget(f);
        // The buddy gets the focus when the mnemonic set in retranslateUi is pressed, for example
        // Alt+G for "&Global:".
        l->setBuddy(c);
    };
    frame("frame_global", "verticalLayout_4", "horizontalLayout_4", "label_6", "select_global",
          "xfunc_global", frame_global, verticalLayout_4, horizontalLayout_4, label_6,
          select_global, xfunc_global);
    frame("frame_closeup", "verticalLayout_3", "horizontalLayout_5", "label_7", "select_closeup",
          "xfunc_closeup", frame_closeup, verticalLayout_3, horizontalLayout_5, label_7,
          select_closeup, xfunc_closeup);
    horizontalLayout_2->addLayout(verticalLayout);
    verticalLayout_7 = layout<QVBoxLayout>("verticalLayout_7");
    verticalLayout_2 = layout<QVBoxLayout>("verticalLayout_2");
    label_5 = make<QLabel>(d, "label_5");
    verticalLayout_2->addWidget(label_5);
    listWidget = make<QListWidget>(d, "listWidget");
    verticalLayout_2->addWidget(listWidget);
    verticalLayout_7->addLayout(verticalLayout_2);
    horizontalLayout_2->addLayout(verticalLayout_7);
    retranslateUi(d);
    QMetaObject::connectSlotsByName(d);
}

void ChannelsDialog::retranslateUi(QDialog* d)
{
    constexpr const char* c = "vorn::fix::ChannelsDialog";
    d->setWindowTitle(tr(c, "Channels"));
    label_6->setText(tr(c, "&Global:"));
    label_7->setText(tr(c, "&Close-up:"));
    label_5->setText(QString());
}

void QualityDialog::setupUi(QDialog* d)
{
    begin(d, "vorn__fix__QualityDialog", 400, 300);
    verticalLayout = new QVBoxLayout(d);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSizeConstraint(QLayout::SetFixedSize);
    horizontalLayout_6 = layout<QHBoxLayout>("horizontalLayout_6");
    label = make<QLabel>(d, "label");
    horizontalLayout_6->addWidget(label);
    spacer(horizontalLayout_6, 40, 20);
    select_scale = make<QComboBox>(d, "select_scale");
    horizontalLayout_6->addWidget(select_scale);
    verticalLayout->addLayout(horizontalLayout_6);
    // Stacks a label above its slider. No range is set here, so the slider has QSlider's default
    // of 0 to 99 until Window::read_settings widens it.
    auto slider = [&](const char* lname, const char* sname, QLabel*& l, QSlider*& s) {
        l = make<QLabel>(d, lname);
        verticalLayout->addWidget(l);
        s = make<QSlider>(d, sname);
        s->setOrientation(Qt::Horizontal);
        s->setMinimumWidth(96);
        verticalLayout->addWidget(s);
        l->setBuddy(s);
    };
    slider("label_3", "total_slices", label_3, total_slices);
    slider("label_2", "shown_slices", label_2, shown_slices);
    quality_button_box = make<QDialogButtonBox>(d, "quality_button_box");
    quality_button_box->setOrientation(Qt::Horizontal);
    // Save makes the box emit accepted and Close makes it emit rejected, which lead to
    // on_quality_button_box_accepted and on_quality_button_box_rejected.
    quality_button_box->setStandardButtons(QDialogButtonBox::Close | QDialogButtonBox::Save);
    verticalLayout->addWidget(quality_button_box);
    label->setBuddy(select_scale);
    retranslateUi(d);
    QMetaObject::connectSlotsByName(d);
}

void QualityDialog::retranslateUi(QDialog* d)
{
    constexpr const char* c = "vorn::fix::QualityDialog";
    d->setWindowTitle(tr(c, "Quality"));
    label->setText(tr(c, "Scale &factor:"));
    label_3->setText(tr(c, "&Total slices:"));
    label_2->setText(tr(c, "&Shown slices:"));
}

void PropertyDialog::setupUi(QDialog* d)
{
    begin(d, "vorn__fix__PropertyDialog", 400, 411);
    horizontalLayout_3 = new QHBoxLayout(d);
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    horizontalLayout_3->setSizeConstraint(QLayout::SetFixedSize);
    verticalLayout = layout<QVBoxLayout>("verticalLayout");

    horizontalLayout_2 = layout<QHBoxLayout>("horizontalLayout_2");
    label_4 = make<QLabel>(d, "label_4");
    horizontalLayout_2->addWidget(label_4);
    addr = make<QLabel>(d, "addr");
    horizontalLayout_2->addWidget(addr, 1);
    verticalLayout->addLayout(horizontalLayout_2);

    // Lays out two label and value pairs in one row. The first value has stretch 1 and takes the
    // spare width; the second keeps at least 40 pixels, so its column does not collapse while it
    // is empty.
    auto pair_row = [&](const char* hname, const char* l1, const char* v1, const char* l2,
                        const char* v2, QHBoxLayout*& h, QLabel*& a, QLabel*& b, QLabel*& c,
                        QLabel*& e) {
        h = layout<QHBoxLayout>(hname);
        a = make<QLabel>(d, l1);
        h->addWidget(a);
        b = make<QLabel>(d, v1);
        b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        h->addWidget(b, 1);
        c = make<QLabel>(d, l2);
        h->addWidget(c);
        e = make<QLabel>(d, v2);
        e->setMinimumWidth(40);
        h->addWidget(e);
        verticalLayout->addLayout(h);
        a->setBuddy(b);
        c->setBuddy(e);
    };
    pair_row("horizontalLayout", "label_2", "user", "label_3", "tier", horizontalLayout, label_2,
             user, label_3, tier);
    pair_row("horizontalLayout1", "label_21", "stage", "label_31", "tier2", horizontalLayout1,
             label_21, stage, label_31, tier2);
    label = make<QLabel>(d, "label");
    verticalLayout->addWidget(label);
    pos_info = make<QTextBrowser>(d, "pos_info");
    verticalLayout->addWidget(pos_info);
    horizontalLayout_3->addLayout(verticalLayout);

    verticalLayout_3 = layout<QVBoxLayout>("verticalLayout_3");
    label_5 = make<QLabel>(d, "label_5");
    verticalLayout_3->addWidget(label_5);
    model_stats = make<QTextBrowser>(d, "model_stats");
    verticalLayout_3->addWidget(model_stats);
    horizontalLayout_5 = layout<QHBoxLayout>("horizontalLayout_5");
    spacer(horizontalLayout_5, 40, 20);
    update_details = make<QPushButton>(d, "update_details");
    // Stays disabled until Adapter::set_details_enabled(true).
    update_details->setEnabled(false);
    horizontalLayout_5->addWidget(update_details);
    verticalLayout_3->addLayout(horizontalLayout_5);
    horizontalLayout_3->addLayout(verticalLayout_3);

    label_4->setBuddy(addr);
    label->setBuddy(pos_info);
    label_5->setBuddy(model_stats);
    retranslateUi(d);
    QMetaObject::connectSlotsByName(d);
}

void PropertyDialog::retranslateUi(QDialog* d)
{
    constexpr const char* c = "vorn::fix::PropertyDialog";
    d->setWindowTitle(tr(c, "Property"));
    label_4->setText(tr(c, "&Server address:"));
    label_2->setText(tr(c, "&User ID:"));
    label_3->setText(tr(c, "&Tier:"));
    label_21->setText(tr(c, "&Stage:"));
    label_31->setText(tr(c, "&Tier2:"));
    label->setText(tr(c, "&Positions:"));
    label_5->setText(tr(c, "&Statistics:"));
    update_details->setText(tr(c, "&Details..."));
    // These five labels hold values, not captions. Clearing them here means that a repeated call
    // also wipes what Adapter::set_property has written.
    for (QLabel* l : {addr, user, tier, stage, tier2})
        l->setText(QString());
}

} // namespace vorn::fix::Ui
