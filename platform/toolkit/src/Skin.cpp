/*
 * Applies a skin folder to the running Qt application. An INI file names a style sheet in the same
 * folder and may give palette colours and font families, which are installed as the application's
 * palette, font and style sheet. The first load remembers the application font, so later loads
 * start from it and UnloadSkin can restore it along with the style's standard palette. The sheet
 * text is kept under a mutex for CurrentSkinStyleSheet, while the other getters read back the live
 * palette and font.
 */
#include "Skin.h"

#include "App.h"
#include "WndImpl.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QSettings>
#include <QStyle>

#include <mutex>
#include <optional>

namespace {
std::mutex g_m;
std::string g_sheet;

// The palette roles a skin may set, by their key under Palette/ in the INI file;
// CurrentPaletteColor accepts the same names.
const std::pair<const char*, QPalette::ColorRole> kRoles[] = {
    {"Window", QPalette::Window},
    {"WindowText", QPalette::WindowText},
    {"Base", QPalette::Base},
    {"Text", QPalette::Text},
    {"Button", QPalette::Button},
    {"ButtonText", QPalette::ButtonText},
    {"Highlight", QPalette::Highlight},
    {"HighlightedText", QPalette::HighlightedText},
    {"ToolTipText", QPalette::ToolTipText},
};

// The application font before any skin, which a skin's families apply to
// and unloading restores.
std::optional<QFont>& BaseFont()
{
    static std::optional<QFont> f;
    return f;
}

// "DejaVu Sans, \"Noto Sans\", sans-serif" -> the names, unquoted.
QStringList ParseFamilies(const QString& text)
{
    QStringList out;
    for (QString name : text.split(',', Qt::SkipEmptyParts)) {
        name = name.trimmed();
        // A name is unquoted only when it starts and ends with the same quote mark.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
            name = name.mid(1, name.size() - 2).trimmed();
        if (!name.isEmpty()) out << name;
    }
    return out;
}
}  // namespace

BOOL LoadSkin(const std::string& folder, const std::string& iniName)
{
    const QString dir = ToQ(folder);
    const QString ini = dir + "/" + ToQ(iniName);
    // Only a regular file is given to QSettings, whose read would wait in a FIFO.
    if (!ReadUpTo(FromQ(ini), 1024 * 1024)) return FALSE;
    QSettings s(ini, QSettings::IniFormat);
    const QString sheetName = s.value("Skin/StyleSheet").toString();
    // The sheet is rejected if its name is empty, absolute or contains "..".
    if (sheetName.isEmpty() || sheetName.contains("..") || sheetName.startsWith('/')) return FALSE;
    const std::optional<QByteArray> data = ReadUpTo(FromQ(dir + "/" + sheetName), 4 * 1024 * 1024);
    if (!data) return FALSE;
    EnsureGuiApplication();
    const QString sheet = QString::fromUtf8(*data);
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return FALSE;
    // Each load starts from the style's standard palette, so a role that an earlier skin set and
    // this one does not is reset.
    QPalette pal = app->style()->standardPalette();
    for (const auto& [name, role] : kRoles) {
        const QColor c(s.value(QString("Palette/") + name).toString());
        if (!c.isValid()) continue;
        pal.setColor(QPalette::Active, role, c);
        pal.setColor(QPalette::Inactive, role, c);
        // Disabled texts are the skin's text colour halfway to its background,
        // so that a control that cannot be used looks it.
        const bool text = role == QPalette::WindowText || role == QPalette::Text || role == QPalette::ButtonText;
        // Window and Base come before their texts in kRoles, so this background is already the
        // skin's own when the skin sets one. Example: text #000000 on a base of #ffffff gives a
        // disabled text of #7f7f7f.
        const QColor back = pal.color(QPalette::Active, role == QPalette::Text ? QPalette::Base : QPalette::Window);
        pal.setColor(
            QPalette::Disabled, role,
            text ? QColor((c.red() + back.red()) / 2, (c.green() + back.green()) / 2, (c.blue() + back.blue()) / 2)
                 : c);
    }
    app->setPalette(pal);
    // Captured only once, before any skin font is applied, so repeated loads do not build on each
    // other's families.
    if (!BaseFont()) BaseFont() = app->font();
    QFont font = *BaseFont();
    // QSettings reads an unquoted value with commas as a list.
    const QVariant families = s.value("Font/Families");
    const QStringList names = ParseFamilies(
        families.typeId() == QMetaType::QStringList ? families.toStringList().join(',') : families.toString());
    if (!names.isEmpty()) font.setFamilies(names);
    app->setFont(font);
    app->setStyleSheet(sheet);
    std::lock_guard<std::mutex> lk(g_m);
    g_sheet = FromQ(sheet);
    return TRUE;
}

void UnloadSkin()
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        app->setStyleSheet(QString());
        app->setPalette(app->style()->standardPalette());
        if (BaseFont()) app->setFont(*BaseFont());
    }
    std::lock_guard<std::mutex> lk(g_m);
    g_sheet.clear();
}

std::string CurrentSkinStyleSheet()
{
    std::lock_guard<std::mutex> lk(g_m);
    return g_sheet;
}

std::string CurrentPaletteColor(const std::string& role)
{
    for (const auto& [name, r] : kRoles) {
        if (role == name) return FromQ(QGuiApplication::palette().color(r).name());
    }
    return {};
}

std::vector<std::string> CurrentFontFamilies()
{
    std::vector<std::string> out;
    for (const QString& f : QApplication::font().families()) out.push_back(FromQ(f));
    return out;
}
