#include "Skin.h"

#include "App.h"
#include "WndImpl.h"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QSettings>
#include <QStyle>

#include <mutex>

namespace {
std::mutex g_m;
std::string g_sheet;

const std::pair<const char*, QPalette::ColorRole> kRoles[] = {
    {"Window", QPalette::Window},         {"WindowText", QPalette::WindowText}, {"Base", QPalette::Base},
    {"Text", QPalette::Text},             {"Button", QPalette::Button},         {"ButtonText", QPalette::ButtonText},
    {"Highlight", QPalette::Highlight},   {"HighlightedText", QPalette::HighlightedText},
};
}  // namespace

BOOL LoadSkin(const std::string& folder, const std::string& iniName) {
  const QString dir = ToQ(folder);
  const QString ini = dir + "/" + ToQ(iniName);
  if (!QFile::exists(ini)) return FALSE;
  QSettings s(ini, QSettings::IniFormat);
  const QString sheetName = s.value("Skin/StyleSheet").toString();
  if (sheetName.isEmpty() || sheetName.contains("..") || sheetName.startsWith('/')) return FALSE;
  QFile f(dir + "/" + sheetName);
  if (!f.open(QIODevice::ReadOnly)) return FALSE;
  const QByteArray data = ReadUpTo(f, 4 * 1024 * 1024);
  EnsureGuiApplication();
  const QString sheet = QString::fromUtf8(data);
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return FALSE;
  QPalette pal = app->style()->standardPalette();
  for (const auto& [name, role] : kRoles) {
    const QColor c(s.value(QString("Palette/") + name).toString());
    if (c.isValid()) pal.setColor(role, c);
  }
  app->setPalette(pal);
  app->setStyleSheet(sheet);
  std::lock_guard<std::mutex> lk(g_m);
  g_sheet = FromQ(sheet);
  return TRUE;
}

void UnloadSkin() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    app->setStyleSheet(QString());
    app->setPalette(app->style()->standardPalette());
  }
  std::lock_guard<std::mutex> lk(g_m);
  g_sheet.clear();
}

std::string CurrentSkinStyleSheet() {
  std::lock_guard<std::mutex> lk(g_m);
  return g_sheet;
}

std::string CurrentPaletteColor(const std::string& role) {
  for (const auto& [name, r] : kRoles) {
    if (role == name) return FromQ(QGuiApplication::palette().color(r).name());
  }
  return {};
}
