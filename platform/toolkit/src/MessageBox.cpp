/*
 * Shows a message box and returns the ID of the button the user picked. ShowMessageBox asks three
 * sources in turn: a hook installed by SetMessageBoxHook, then a weakly linked answer function,
 * and only then a real QMessageBox. When it is called off the user-interface thread, the box runs
 * on the application's thread through a blocking queued call. AfxMessageBox goes through the
 * application's DoMessageBox whenever an application object exists. StandardButtonText supplies
 * the button labels in Chinese or English, chosen from the locale variables.
 */
#include "MessageBox.h"

#include "App.h"
#include "WndImpl.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <cstdlib>
#include <mutex>

// A test run that must answer the boxes of a whole program preloads a library
// defining this (tests/MessageBoxScript.cpp); the shipped programs have none,
// so nothing in their environment answers a box for the user.
extern "C" int kovra_answer_message_box(const char* caption, const char* text, unsigned type) __attribute__((weak));

namespace {
// Guards g_hook. Readers copy the hook under the lock and call the copy after releasing it, so a
// hook that calls SetMessageBoxHook does not deadlock.
std::mutex g_hookMutex;
MessageBoxHook g_hook;

// Must run on the user-interface thread. It builds the box from the request and maps the clicked
// Qt button back to its Win32 ID.
int ShowOnThisThread(const MessageBoxRequest& req)
{
    EnsureGuiApplication();
    QWidget* parent = nullptr;
    if (CWnd* w = CWnd::FromHandle(req.parent)) parent = w->GetWidget();
    // Not on the stack: the owner window takes its child widgets with it when
    // it is destroyed while the box shows (the program is told to end), and
    // the box goes with them.
    QPointer<QMessageBox> box = new QMessageBox(parent);
    box->setText(ToQ(req.text));
    box->setWindowTitle(ToQ(req.caption));
    // Any other icon value leaves the box without an icon.
    switch (req.type & MB_ICONMASK) {
    case MB_ICONERROR: box->setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box->setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box->setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box->setIcon(QMessageBox::Information); break;
    default: break;
    }
    // Records each Qt button with its Win32 ID in the order it was added, so buttons[1] is the
    // second button that MB_DEFBUTTON2 refers to.
    std::vector<std::pair<QAbstractButton*, int>> buttons;
    auto add = [&](QMessageBox::StandardButton b, int id) {
        QAbstractButton* button = box->addButton(b);
        button->setText(ToQ(StandardButtonText(id)));
        buttons.push_back({button, id});
    };
    // An unknown type falls back to a single OK button.
    switch (req.type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        add(QMessageBox::Ok, IDOK);
        add(QMessageBox::Cancel, IDCANCEL);
        break;
    case MB_ABORTRETRYIGNORE:
        add(QMessageBox::Abort, IDABORT);
        add(QMessageBox::Retry, IDRETRY);
        add(QMessageBox::Ignore, IDIGNORE);
        break;
    case MB_YESNOCANCEL:
        add(QMessageBox::Yes, IDYES);
        add(QMessageBox::No, IDNO);
        add(QMessageBox::Cancel, IDCANCEL);
        break;
    case MB_YESNO:
        add(QMessageBox::Yes, IDYES);
        add(QMessageBox::No, IDNO);
        break;
    case MB_RETRYCANCEL:
        add(QMessageBox::Retry, IDRETRY);
        add(QMessageBox::Cancel, IDCANCEL);
        break;
    default: add(QMessageBox::Ok, IDOK); break;
    }
    // For example, MB_YESNO | MB_DEFBUTTON2 makes No the default; with a single button the flag is
    // ignored.
    if ((req.type & MB_DEFBUTTON2) && buttons.size() > 1)
        box->setDefaultButton(static_cast<QPushButton*>(buttons[1].first));
    box->exec();
    // The QPointer becomes null if the owner destroyed the box during exec(), so clickedButton()
    // is only asked while the box still exists.
    if (box) {
        int answer = 0;
        for (auto& [b, id] : buttons)
            if (b == box->clickedButton()) answer = id;
        delete box;
        // An answer of 0 means no listed button was clicked, for example when the box was closed
        // with Escape or the title bar.
        if (answer) return answer;
    }
    // Closed without a button, or gone with its owner: Cancel where there is
    // one, else the only button.
    for (auto& [b, id] : buttons)
        if (id == IDCANCEL) return IDCANCEL;
    // For example, MB_YESNO has no Cancel and two buttons, so it yields IDCANCEL here.
    return buttons.size() == 1 ? buttons[0].second : IDCANCEL;
}

}  // namespace

bool UserLanguageIsChinese()
{
    // The first non-empty variable decides. With LC_ALL=C and LANG=zh_CN, this returns false,
    // because LC_ALL is checked first.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return std::string(v).rfind("zh", 0) == 0;
    }
    return false;
}

// Reads the environment on every call. IDs not listed here get an empty string.
std::string StandardButtonText(int id)
{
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

void SetMessageBoxHook(MessageBoxHook hook)
{
    std::lock_guard<std::mutex> lk(g_hookMutex);
    g_hook = std::move(hook);
}

int ShowMessageBox(HWND parent, const std::string& text, const std::string& caption, UINT type)
{
    MessageBoxRequest req{parent, text, caption, type};
    MessageBoxHook hook;
    {
        std::lock_guard<std::mutex> lk(g_hookMutex);
        hook = g_hook;
    }
    // A hook takes precedence over everything else. The weak function is used only when it is
    // linked in, and an answer of 0 falls through to a real box.
    if (hook) return hook(req);
    if (kovra_answer_message_box)
        if (int answer = kovra_answer_message_box(req.caption.c_str(), req.text.c_str(), req.type)) return answer;
    EnsureGuiApplication();
    // Off the user-interface thread, the blocking connection waits for the lambda to finish, so
    // the references to result and req stay valid throughout.
    if (IsUserInterfaceThread()) return ShowOnThisThread(req);
    int result = IDCANCEL;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { result = ShowOnThisThread(req); }, Qt::BlockingQueuedConnection);
    return result;
}

int AfxMessageBox(const std::string& text, UINT type, UINT helpId)
{
    // Without an application object, the box has no owner and an empty caption.
    if (CWinApp* app = AfxGetApp()) return app->DoMessageBox(text, type, helpId);
    return ShowMessageBox(0, text, "", type);
}
