// Test support for the option pages: the offscreen window system, a phone
// line whose back end records requests (the test plays the answers), hooks
// for dialogs and message boxes, and a sheet run with a script.
#pragma once

#include "MessageBox.h"
#include "Nimbrel.h"
#include "PhoneLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace optest {

inline void Gui()
{
    static bool once = [] {
        char tmpl[] = "/tmp/optpages-XXXXXX";
        if (const char* d = ::mkdtemp(tmpl)) {
            ::setenv("XDG_RUNTIME_DIR", d, 1);
            static std::string dir = d;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            });
        }
        EnsureGuiApplication();
        return true;
    }();
    (void)once;
}

// A fresh folder for a test's files.
inline std::string TempFolder()
{
    char tmpl[] = "/tmp/optfiles-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "/tmp";
}

struct LineRequest {
    bool modify = false;
    PhoneLine::QueryType type{};
    std::string text;
    bool operator==(const LineRequest&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LineRequest& r)
{
    return os << (r.modify ? "modify(" : "query(") << static_cast<int>(r.type)
              << (r.modify ? ",\"" + r.text + "\"" : "") << ")";
}
inline LineRequest Query(PhoneLine::QueryType type) { return {false, type, {}}; }
inline LineRequest Modify(PhoneLine::QueryType type, std::string text) { return {true, type, std::move(text)}; }

class RecordingBackEnd : public PhoneLinePrivate {
public:
    RecordingBackEnd() : PhoneLinePrivate(nullptr, "") {}
    void query(PhoneLine::QueryType type) override { Record({false, type, {}}); }
    void modify(PhoneLine::QueryType type, const std::string& value) override { Record({true, type, value}); }
    std::vector<LineRequest> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

private:
    void Record(LineRequest r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(r));
    }
    mutable std::mutex m_mutex;
    std::vector<LineRequest> m_requests;
};

class FakeLine {
public:
    FakeLine() : m_backEnd(new RecordingBackEnd), m_line(m_backEnd) {}
    PhoneLine* line() { return &m_line; }
    std::vector<LineRequest> Requests() const { return m_backEnd->Requests(); }
    void Clear() { m_backEnd->Clear(); }
    // The requests since the last Clear, then cleared.
    std::vector<LineRequest> Take()
    {
        auto r = Requests();
        Clear();
        return r;
    }
    void Answer(PhoneLine::QueryType type, const std::string& text) { m_line.emitQueryResult(type, text); }
    void Report(PhoneLine::QueryType type, const std::string& text) { m_line.emitModifyResult(type, text); }

private:
    RecordingBackEnd* m_backEnd;
    PhoneLine m_line;
};

// Runs the tasks queued for the user-interface thread (answers handed over
// by the pages).
inline void Settle(int rounds = 3)
{
    for (int i = 0; i < rounds; ++i) PumpMessages();
}

// Answers every message box: records it and returns the answer.
class MessageBoxes {
public:
    explicit MessageBoxes(int answer = IDOK) : m_answer(answer)
    {
        SetMessageBoxHook([this](const MessageBoxRequest& r) {
            shown.push_back(r);
            return m_answer;
        });
    }
    ~MessageBoxes() { SetMessageBoxHook(nullptr); }
    void SetAnswer(int answer) { m_answer = answer; }
    std::vector<MessageBoxRequest> shown;

private:
    int m_answer;
};

// Handles every dialog shown while it lives; the handler gets the dialog.
class Dialogs {
public:
    explicit Dialogs(std::function<void(CDialog*)> handler) { CDialog::SetShownHook(std::move(handler)); }
    ~Dialogs() { CDialog::SetShownHook(nullptr); }
};

// Runs a sheet with the pages modally; `script` acts on the sheet once it is
// shown and must end it (PressButton). Other dialogs shown meanwhile go to
// `other`. Returns the sheet's result.
inline std::intptr_t RunSheet(const std::vector<CPropertyPage*>& pages,
                              const std::function<void(CPropertySheet&)>& script,
                              const std::function<void(CDialog*)>& other = {})
{
    CPropertySheet sheet("Options");
    for (CPropertyPage* p : pages) {
        p->ResetForNewSheet();
        sheet.AddPage(p);
    }
    Dialogs hook([&](CDialog* d) {
        if (d == &sheet)
            script(sheet);
        else if (other)
            other(d);
    });
    return sheet.DoModal();
}

}  // namespace optest
