/*
 * Limits a QLineEdit-backed edit to text matching a regular expression: a validator refuses any
 * keystroke that would leave the whole text unmatched, and the helpers build, test and count such
 * texts.
 */
#include "EditRules.h"

#include "Controls.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace editrules {

// A negative count becomes 0. 4 gives "[0-9]{0,4}", which also matches the empty text.
std::string DigitsRule(int maxChars) { return "[0-9]{0," + std::to_string(maxChars < 0 ? 0 : maxChars) + "}"; }

bool Matches(const std::string& rule, const std::string& text)
{
    // Anchored so that the whole text must match. An invalid rule matches nothing.
    const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromStdString(rule)));
    return re.isValid() && re.match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).hasMatch();
}

bool IsAsciiDigits(const std::string& text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

int CharCount(const std::string& text)
{
    // Counts UTF-16 code units, so a character outside the basic plane counts as 2.
    return static_cast<int>(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).size());
}

bool SetEditRule(CEdit& edit, const std::string& rule)
{
    auto* e = qobject_cast<QLineEdit*>(edit.GetWidget());
    if (!e) return false;
    // The old validator is deleted before the new one is set. An empty rule just removes the
    // limit.
    if (const QValidator* old = e->validator()) {
        e->setValidator(nullptr);
        delete old;
    }
    if (rule.empty()) return true;
    QRegularExpression re(QString::fromStdString(rule));
    // An invalid rule leaves the edit with no validator and returns false.
    if (!re.isValid()) return false;
    // Intermediate states are refused too: every accepted text matches in full.
    class WholeRule : public QRegularExpressionValidator {
    public:
        using QRegularExpressionValidator::QRegularExpressionValidator;
        State validate(QString& input, int& pos) const override
        {
            // With a rule such as "[0-9]{0,4}", every prefix of an accepted text is itself
            // acceptable, so typing still works.
            return QRegularExpressionValidator::validate(input, pos) == Acceptable ? Acceptable : Invalid;
        }
    };
    e->setValidator(new WholeRule(re, e));
    // Text already there that breaks the rule is cleared.
    if (!Matches(rule, e->text().toStdString())) e->clear();
    return true;
}

bool SetDigitsRule(CEdit& edit, int maxChars)
{
    if (!SetEditRule(edit, DigitsRule(maxChars))) return false;
    // The edit's own length limit is set to the same count.
    edit.SetLimitText(static_cast<UINT>(maxChars));
    return true;
}

}  // namespace editrules
