#include "MessageBox.h"

#include "App.h"
#include "WndImpl.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex g_hookMutex;
MessageBoxHook g_hook;

int ShowOnThisThread(const MessageBoxRequest& req) {
  EnsureGuiApplication();
  QWidget* parent = nullptr;
  if (CWnd* w = CWnd::FromHandle(req.parent)) parent = w->GetWidget();
  QMessageBox box(parent);
  box.setText(ToQ(req.text));
  box.setWindowTitle(ToQ(req.caption));
  switch (req.type & MB_ICONMASK) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  std::vector<std::pair<QAbstractButton*, int>> buttons;
  auto add = [&](QMessageBox::StandardButton b, int id) {
    QAbstractButton* button = box.addButton(b);
    button->setText(ToQ(StandardButtonText(id)));
    buttons.push_back({button, id});
  };
  switch (req.type & MB_TYPEMASK) {
    case MB_OKCANCEL: add(QMessageBox::Ok, IDOK); add(QMessageBox::Cancel, IDCANCEL); break;
    case MB_ABORTRETRYIGNORE:
      add(QMessageBox::Abort, IDABORT); add(QMessageBox::Retry, IDRETRY); add(QMessageBox::Ignore, IDIGNORE);
      break;
    case MB_YESNOCANCEL: add(QMessageBox::Yes, IDYES); add(QMessageBox::No, IDNO); add(QMessageBox::Cancel, IDCANCEL); break;
    case MB_YESNO: add(QMessageBox::Yes, IDYES); add(QMessageBox::No, IDNO); break;
    case MB_RETRYCANCEL: add(QMessageBox::Retry, IDRETRY); add(QMessageBox::Cancel, IDCANCEL); break;
    default: add(QMessageBox::Ok, IDOK); break;
  }
  if ((req.type & MB_DEFBUTTON2) && buttons.size() > 1)
    box.setDefaultButton(static_cast<QPushButton*>(buttons[1].first));
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  for (auto& [b, id] : buttons)
    if (b == clicked) return id;
  // Closed without a button: Cancel where there is one, else the only button.
  for (auto& [b, id] : buttons)
    if (id == IDCANCEL) return IDCANCEL;
  return buttons.size() == 1 ? buttons[0].second : IDCANCEL;
}
int FirstButton(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    default: return IDOK;
  }
}

bool AnswerFromEnvironment(const MessageBoxRequest& req, int* answer) {
  const char* log = std::getenv("KOVRA_MESSAGEBOX_LOG");
  if (!log || !*log) return false;
  std::string text;
  for (char c : req.text) {
    if (c == '\n') text += "\\n";
    else if (c == '\r') text += "\\r";
    else if (c == '\t') text += ' ';
    else text += c;
  }
  std::string caption = req.caption;
  for (char& c : caption)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  if (FILE* f = std::fopen(log, "a")) {
    std::fprintf(f, "%s\t%s\t%u\n", caption.c_str(), text.c_str(), req.type);
    std::fclose(f);
  }
  const char* a = std::getenv("KOVRA_MESSAGEBOX_ANSWER");
  *answer = (a && *a) ? std::atoi(a) : FirstButton(req.type);
  return true;
}
}  // namespace

bool UserLanguageIsChinese() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return std::string(v).rfind("zh", 0) == 0;
  }
  return false;
}

std::string StandardButtonText(int id) {
  const bool zh = UserLanguageIsChinese();
  switch (id) {
    case IDOK: return zh ? "确定" : "OK";
    case IDCANCEL: return zh ? "取消" : "Cancel";
    case IDYES: return zh ? "是" : "Yes";
    case IDNO: return zh ? "否" : "No";
    case IDABORT: return zh ? "中止" : "Abort";
    case IDRETRY: return zh ? "重试" : "Retry";
    case IDIGNORE: return zh ? "忽略" : "Ignore";
    case IDCLOSE: return zh ? "关闭" : "Close";
    case 0x3021: return zh ? "应用" : "Apply";
    default: return {};
  }
}

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lk(g_hookMutex);
  g_hook = std::move(hook);
}

int ShowMessageBox(HWND parent, const std::string& text, const std::string& caption, UINT type) {
  MessageBoxRequest req{parent, text, caption, type};
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lk(g_hookMutex);
    hook = g_hook;
  }
  if (hook) return hook(req);
  int answer = 0;
  if (AnswerFromEnvironment(req, &answer)) return answer;
  EnsureGuiApplication();
  if (IsUserInterfaceThread()) return ShowOnThisThread(req);
  int result = IDCANCEL;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&] { result = ShowOnThisThread(req); }, Qt::BlockingQueuedConnection);
  return result;
}

int AfxMessageBox(const std::string& text, UINT type, UINT helpId) {
  if (CWinApp* app = AfxGetApp()) return app->DoMessageBox(text, type, helpId);
  return ShowMessageBox(0, text, "", type);
}
