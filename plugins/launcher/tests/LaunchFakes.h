// Fakes for the launch page: a phone line whose back end records requests, a
// main window that records what it is told, a page view that records its
// widgets' state, and a hand-driven user-interface queue.
#pragma once

#include "LaunchPage.h"
#include "PhoneLine.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// One request the page made of the line. A query carries only its type, and a modify also carries
// the text it sent. Equality compares all three fields, so tests can find a request with Sent or
// std::find.
struct LineRequest {
    bool modify = false;
    PhoneLine::QueryType type{};
    std::string text;
    bool operator==(const LineRequest&) const = default;
};

// Prints a request in gtest failure messages. A modify of type 7 with text "1" prints as
// modify(7,"1"), and a query prints only its type, as query(7).
inline std::ostream& operator<<(std::ostream& os, const LineRequest& r)
{
    return os << (r.modify ? "modify(" : "query(") << static_cast<int>(r.type)
              << (r.modify ? ",\"" + r.text + "\"" : "") << ")";
}

// These builders match the shape RecordingBackEnd records, so a test can write Sent(Query(...)) or
// Sent(Modify(..., "1")).
inline LineRequest Query(PhoneLine::QueryType type) { return {false, type, {}}; }
inline LineRequest Modify(PhoneLine::QueryType type, std::string text) { return {true, type, std::move(text)}; }

// A back end that reaches no card: it stores each query and modify the PhoneLine forwards to it.
// Storing happens under a mutex because tests also drive the line from a reader thread.
class RecordingBackEnd : public PhoneLinePrivate {
public:
    RecordingBackEnd() : PhoneLinePrivate(nullptr, "") {}
    void query(PhoneLine::QueryType type) override { Record({false, type, {}}); }
    void modify(PhoneLine::QueryType type, const std::string& value) override { Record({true, type, value}); }

    // Returns a copy taken under the lock, so callers can iterate it while another thread keeps
    // recording.
    std::vector<LineRequest> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Searches a copy from Requests, so it takes the lock only once and never while comparing.
    bool Sent(const LineRequest& r) const
    {
        for (const auto& x : Requests())
            if (x == r) return true;
        return false;
    }
    // Tests clear the list after start-up, so later checks see only the requests caused by the
    // step under test.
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
    // m_backEnd is declared before m_line, so the pointer exists before the PhoneLine is built on
    // it. FakeLine keeps only a raw pointer to reach the recorded requests.
    FakeLine() : m_backEnd(new RecordingBackEnd), m_line(m_backEnd) {}
    PhoneLine* line() { return &m_line; }
    RecordingBackEnd& backEnd() { return *m_backEnd; }
    // Answer stands for the card's reply to a query, and Report for the result of a modify or an
    // unsolicited report. Both emit the line's signals on the calling thread.
    void Answer(PhoneLine::QueryType type, const std::string& text) { m_line.emitQueryResult(type, text); }
    void Report(PhoneLine::QueryType type, const std::string& text) { m_line.emitModifyResult(type, text); }

private:
    RecordingBackEnd* m_backEnd;
    PhoneLine m_line;
};

// A message posted to the main window, recorded as given so tests can compare whole lists.
struct PostedMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    bool operator==(const PostedMessage&) const = default;
};

// Prints the message id in hex and both parameters in decimal, for example {0x401, 0, 20}.
inline std::ostream& operator<<(std::ostream& os, const PostedMessage& m)
{
    return os << "{0x" << std::hex << m.message << std::dec << ", " << m.wParam << ", " << m.lParam << "}";
}

// Exists returns the exists field, which tests set to false to check that nothing is posted then.
// GetPhoneLine returns line, which is null until a test sets it.
class RecordingHost : public launch::ILaunchHost {
public:
    bool Exists() const override { return exists; }
    void Post(UINT message, WPARAM wParam, LPARAM lParam) override { posted.push_back({message, wParam, lParam}); }
    void ChangeProviderStatic(const std::string& text) override { provider.push_back(text); }
    void ChangeSystemInfo(const std::string& text) override { systemInfo.push_back(text); }
    PhoneLine* GetPhoneLine() override { return line; }

    // Keeps the posted messages with the given id, in the order they were posted.
    std::vector<PostedMessage> Of(UINT message) const
    {
        std::vector<PostedMessage> out;
        for (const auto& m : posted)
            if (m.message == message) out.push_back(m);
        return out;
    }

    bool exists = true;
    PhoneLine* line = nullptr;
    std::vector<PostedMessage> posted;
    std::vector<std::string> provider;
    std::vector<std::string> systemInfo;
};

// Each widget's last state is kept in public fields. timers maps a timer id to its period, and
// KillTimer erases the id, so timers.count(id) tells whether that timer runs.
class FakeView : public launch::ILaunchView {
public:
    void SetStatusText(const std::string& text) override { status = text; }
    void ShowStatus(bool show) override { statusVisible = show; }
    void ShowPinField(bool show) override { pinVisible = show; }
    void ShowButton(bool show) override { buttonVisible = show; }
    void SetButtonText(const std::string& text) override { buttonText = text; }
    std::string GetPinText() const override { return pin; }
    void SetPinText(const std::string& text) override { pin = text; }
    void FocusPin() override { ++focusCount; }
    void ShowPage(bool show) override { pageVisible = show; }
    void SetTimer(int id, int ms) override { timers[id] = ms; }
    void KillTimer(int id) override { timers.erase(id); }
    void SetAnimationPicture(int id) override { picture = id; }
    void MessageBox(const std::string& text, const std::string& caption) override
    {
        // duringBox runs while the box counts as showing, so a test can act there, for example
        // pull the card, before the page goes on.
        boxes.push_back({text, caption});
        if (duringBox) duringBox();
    }
    bool RunPukDialog(std::string* puk, std::string* newPin) override
    {
        // The dialog runs duringPukDialog with pukDialogOpen set. A cancel returns false and
        // leaves the outputs untouched; otherwise the outputs are filled from pukAnswer and
        // newPinAnswer.
        ++pukDialogs;
        pukDialogOpen = true;
        if (duringPukDialog) duringPukDialog();
        pukDialogOpen = false;
        if (!pukAnswerOk) return false;
        *puk = pukAnswer;
        *newPin = newPinAnswer;
        return true;
    }
    void EndPukDialog() override
    {
        // Only ends that arrive while the dialog is open count, which means ends called from
        // inside duringPukDialog.
        if (pukDialogOpen) ++pukDialogsEnded;
    }

    std::string status;
    bool statusVisible = true;
    bool pinVisible = false;
    bool buttonVisible = false;
    std::string buttonText;
    std::string pin;
    int focusCount = 0;
    bool pageVisible = true;
    std::map<int, int> timers;
    int picture = 0;
    std::vector<std::pair<std::string, std::string>> boxes;
    int pukDialogs = 0;
    bool pukDialogOpen = false;
    int pukDialogsEnded = 0;  // ended while open
    bool pukAnswerOk = true;
    std::string pukAnswer = "12345678";
    std::string newPinAnswer = "4321";
    std::function<void()> duringPukDialog;
    std::function<void()> duringBox;  // while a message box shows
};

// The user-interface thread's queue, run by the test.
class ManualQueue {
public:
    launch::CLaunchPage::Poster Poster()
    {
        // The poster only appends under the lock, so any thread may call it. Nothing runs until
        // the test calls Drain.
        return [this](launch::CLaunchPage::Task task) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(task));
        };
    }
    // Runs the queued tasks (and those they queue) in order.
    int Drain()
    {
        int ran = 0;
        // Each task is taken out under the lock and run after the lock is released, so a task may
        // post more tasks, and those run in the same call. The return value counts every task run,
        // and is 0 when the queue was empty.
        for (;;) {
            launch::CLaunchPage::Task task;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_tasks.empty()) return ran;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
            ++ran;
        }
    }
    // Reports how many tasks wait without running any of them, so a test can check how many were
    // handed over.
    std::size_t Pending() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tasks.size();
    }

private:
    mutable std::mutex m_mutex;
    std::deque<launch::CLaunchPage::Task> m_tasks;
};
