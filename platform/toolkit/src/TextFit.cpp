/*
 * Walks a window's visible widget tree and reports, as readable strings, texts that do not fit. It
 * covers labels, buttons, tree cells and headers, combo boxes, group titles, toolbar actions
 * pushed out of view, and controls clipped by an ancestor. Each check measures with the widget's
 * own font metrics, or asks its style what size its contents need, and compares that with the
 * widget's current geometry. Walk dispatches on the widget's class, then recurses into child
 * widgets that are not windows themselves. FindCutTexts is the entry point and returns an empty
 * list for a null window.
 */
#include "TextFit.h"

#include "WndImpl.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QRadioButton>
#include <QRect>
#include <QStyle>
#include <QStyleOption>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

namespace {

std::string Describe(const QWidget* w, const char* kind, const QString& text, int room, int need)
{
    std::string out = kind;
    (void)w;
    QString shown = text;
    // Newlines are shown as \n so that each report stays on one line.
    shown.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return out + " \"" + FromQ(shown) + "\": room " + std::to_string(room) + ", needs " + std::to_string(need);
}

// The part of a widget that its parents leave in view (each clips its
// children to its own rectangle), up to its window; in the widget's own
// coordinates.
QRect InView(const QWidget* w)
{
    QRect r = w->rect();
    if (w->isWindow()) return r;
    for (const QWidget* p = w->parentWidget(); p && !r.isEmpty(); p = p->parentWidget()) {
        // mapFrom gives the ancestor's origin in w's coordinates, so every ancestor rectangle is
        // intersected in one coordinate system. The loop stops once nothing is left or the window
        // is reached.
        r &= QRect(w->mapFrom(p, QPoint(0, 0)), p->size());
        if (p->isWindow()) break;
    }
    return r;
}

std::string DescribeHidden(const char* kind, const QString& text, const QRect& shown, const QRect& need)
{
    QString s = text;
    s.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return std::string(kind) + " \"" + FromQ(s) + "\": cut by the window around it, " + std::to_string(shown.width()) +
           "x" + std::to_string(shown.height()) + " in view at " + std::to_string(shown.x()) + "," +
           std::to_string(shown.y()) + ", needs " + std::to_string(need.width()) + "x" + std::to_string(need.height()) +
           " at " + std::to_string(need.x()) + "," + std::to_string(need.y());
}

int Widest(const QFontMetrics& fm, const QString& text)
{
    int widest = 0;
    // The width of the widest line: "OK\nCancel" measures as wide as "Cancel".
    for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

// A push button's width for a text of the given width. Some styles give a
// button with text a least width of their own; asking for a wide text and
// taking the surplus back leaves that rule out.
int PushButtonNeed(const QPushButton* b, int textWidth, int textHeight)
{
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.features =
        b->isDefault() || b->autoDefault() ? QStyleOptionButton::AutoDefaultButton : QStyleOptionButton::None;
    // Example: a 40-pixel text is asked for as 240. If the style returns 262, the button needs 62.
    // Asking for 40 directly could have returned a style minimum such as 80 instead.
    const int pad = 200;
    const QSize s = b->style()->sizeFromContents(QStyle::CT_PushButton, &opt, QSize(textWidth + pad, textHeight), b);
    return s.width() - pad;
}

void CheckLabel(const QLabel* l, std::vector<std::string>& out)
{
    if (l->text().isEmpty() || l->textFormat() == Qt::RichText || !l->pixmap().isNull()) return;
    // contentsRect already leaves out the frame; the label's margin is taken off each side as
    // well.
    const QRect room = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    const QFontMetrics fm(l->font());
    QSize need;
    if (l->wordWrap()) {
        // Broken at blanks: the height the text takes at this width, and no
        // word wider than the label.
        need =
            fm.boundingRect(room.adjusted(0, 0, 0, 100000), Qt::TextWordWrap | int(l->alignment()), l->text()).size();
        // A text one pixel taller than the room is still accepted.
        if (need.height() > room.height() + 1 || need.width() > room.width()) {
            out.push_back(Describe(l, "label", l->text(), room.height(), need.height()));
            return;
        }
    } else {
        const int lines = static_cast<int>(l->text().count(QLatin1Char('\n'))) + 1;
        need = QSize(Widest(fm, l->text()), fm.height() * lines);
        if (need.width() > room.width()) {
            out.push_back(Describe(l, "label", l->text(), room.width(), need.width()));
            return;
        }
        if (need.height() > room.height() + 1) {
            out.push_back(Describe(l, "label", l->text(), room.height(), need.height()));
            return;
        }
    }
    // Where the text is drawn, and whether the windows around the label
    // leave that place in view (a label may reach past its parent's edge).
    const QRect at = QStyle::alignedRect(l->layoutDirection(), l->alignment(), need.boundedTo(room.size()), room);
    const QRect shown = InView(l);
    // The view is widened by one pixel above and below, matching the height slack used above.
    if (!shown.adjusted(0, -1, 0, 1).contains(at)) out.push_back(DescribeHidden("label", l->text(), shown, at));
}

void CheckButton(const QAbstractButton* b, std::vector<std::string>& out)
{
    if (b->text().isEmpty()) return;
    const QFontMetrics fm(b->font());
    // Every ampersand is removed before measuring and reporting, because a mnemonic marker is not
    // drawn.
    const QString text = QString(b->text()).remove(QLatin1Char('&'));
    if (const auto* p = qobject_cast<const QPushButton*>(b)) {
        const int need = PushButtonNeed(p, Widest(fm, text), fm.height());
        if (need > p->width()) out.push_back(Describe(b, "button", text, p->width(), need));
        return;
    }
    if (qobject_cast<const QCheckBox*>(b) || qobject_cast<const QRadioButton*>(b)) {
        // Check boxes and radio buttons are compared by their whole size hint, which includes the
        // indicator.
        const int need = b->sizeHint().width();
        if (need > b->width()) out.push_back(Describe(b, "check box", text, b->width(), need));
        return;
    }
    if (const auto* t = qobject_cast<const QToolButton*>(b)) {
        // An icon-only tool button draws no text, so nothing of it can be cut.
        if (t->toolButtonStyle() == Qt::ToolButtonIconOnly) return;
        const int need = t->sizeHint().width();
        if (need > t->width()) out.push_back(Describe(b, "tool button", text, t->width(), need));
    }
}

void CheckTree(const QTreeWidget* t, std::vector<std::string>& out)
{
    const QHeaderView* h = t->header();
    const QTreeWidgetItem* head = t->headerItem();
    // The padding of a cell is the focus frame margin plus one, on each side; a margin of 2 gives
    // 6.
    const int margin = 2 * (t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1);
    for (int c = 0; c < t->columnCount(); ++c) {
        if (t->isColumnHidden(c)) continue;
        const int room = h->sectionSize(c);
        if (!t->isHeaderHidden() && head) {
            QStyleOptionHeader opt;
            opt.initFrom(h);
            opt.text = head->text(c);
            opt.fontMetrics = QFontMetrics(h->font());
            // The header's style measures the title from the option's text and font, adding its
            // own section margins.
            const int need = h->style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), h).width();
            if (!opt.text.isEmpty() && need > room) out.push_back(Describe(t, "column title", opt.text, room, need));
        }
        const QFontMetrics fm(t->font());
        for (int i = 0; i < t->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = t->topLevelItem(i);
            const int need = fm.horizontalAdvance(item->text(c)) + margin;
            if (!item->text(c).isEmpty() && need > room) out.push_back(Describe(t, "cell", item->text(c), room, need));
        }
    }
}

void CheckCombo(const QComboBox* c, std::vector<std::string>& out)
{
    if (c->isEditable() || c->currentText().isEmpty()) return;
    QStyleOptionComboBox opt;
    opt.initFrom(c);
    opt.currentText = c->currentText();
    opt.editable = false;
    const QFontMetrics fm(c->font());
    const int text = fm.horizontalAdvance(opt.currentText);
    const QSize need = c->style()->sizeFromContents(QStyle::CT_ComboBox, &opt, QSize(text, fm.height()), c);
    if (need.width() > c->width()) out.push_back(Describe(c, "combo box", opt.currentText, c->width(), need.width()));
}

void CheckToolBar(const QToolBar* bar, std::vector<std::string>& out)
{
    for (QAction* a : bar->actions()) {
        if (a->isSeparator() || !a->isVisible()) continue;
        const QWidget* w = bar->widgetForAction(a);
        // A visible action whose widget is hidden has been moved to the toolbar's overflow. The
        // report sets the bar's width against the width it would need to show everything.
        if (w && !w->isVisible())
            out.push_back(
                Describe(bar, "toolbar button in the overflow", a->text(), bar->width(), bar->sizeHint().width()));
    }
}

void Walk(const QWidget* w, std::vector<std::string>& out)
{
    if (!w->isVisible()) return;
    if (const auto* l = qobject_cast<const QLabel*>(w))
        CheckLabel(l, out);
    else if (const auto* b = qobject_cast<const QAbstractButton*>(w))
        CheckButton(b, out);
    else if (const auto* t = qobject_cast<const QTreeWidget*>(w))
        CheckTree(t, out);
    else if (const auto* c = qobject_cast<const QComboBox*>(w))
        CheckCombo(c, out);
    else if (const auto* g = qobject_cast<const QGroupBox*>(w)) {
        const QFontMetrics fm(g->font());
        // A group title is given an average character's width of space in all, beyond its text.
        const int need = fm.horizontalAdvance(g->title()) + 2 * fm.averageCharWidth();
        if (!g->title().isEmpty() && need > g->width())
            out.push_back(Describe(g, "group title", g->title(), g->width(), need));
    } else if (const auto* bar = qobject_cast<const QToolBar*>(w))
        CheckToolBar(bar, out);
    // A button, check box, combo box or group reaching past the edge of the
    // window around it shows part of its text at most.
    if (qobject_cast<const QPushButton*>(w) || qobject_cast<const QCheckBox*>(w) ||
        qobject_cast<const QRadioButton*>(w) || qobject_cast<const QComboBox*>(w) ||
        qobject_cast<const QGroupBox*>(w)) {
        const QRect shown = InView(w);
        // Any difference from the full rectangle counts as cut, wherever inside the control the
        // text is drawn.
        if (shown != w->rect()) {
            QString text;
            // Push buttons, check boxes and radio buttons all derive from QAbstractButton, so one
            // cast covers them.
            if (const auto* b = qobject_cast<const QAbstractButton*>(w))
                text = QString(b->text()).remove(QLatin1Char('&'));
            if (const auto* c = qobject_cast<const QComboBox*>(w)) text = c->currentText();
            if (const auto* g = qobject_cast<const QGroupBox*>(w)) text = g->title();
            if (!text.isEmpty()) out.push_back(DescribeHidden("control", text, shown, w->rect()));
        }
    }
    for (const QObject* o : w->children()) {
        const auto* child = qobject_cast<const QWidget*>(o);
        // Children that are windows are left out, because InView measures clipping only up to a
        // window.
        if (child && !child->isWindow()) Walk(child, out);
    }
}

}  // namespace

std::vector<std::string> FindCutTexts(const CWnd* window)
{
    std::vector<std::string> out;
    const QWidget* w = window ? window->GetWidget() : nullptr;
    if (w) Walk(w, out);
    return out;
}
