#include "Skin.h"

#include "App.h"
#include "WndImpl.h"

#include <QApplication>
#include <QFile>
#include <QSettings>

#include <mutex>

namespace {
std::mutex g_m;
std::string g_sheet;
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
  const QByteArray data = f.read(4 * 1024 * 1024);
  EnsureGuiApplication();
  const QString sheet = QString::fromUtf8(data);
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet(sheet);
  std::lock_guard<std::mutex> lk(g_m);
  g_sheet = FromQ(sheet);
  return TRUE;
}

void UnloadSkin() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet(QString());
  std::lock_guard<std::mutex> lk(g_m);
  g_sheet.clear();
}

std::string CurrentSkinStyleSheet() {
  std::lock_guard<std::mutex> lk(g_m);
  return g_sheet;
}
