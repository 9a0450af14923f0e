#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

// The outcome of one AT command: the final result line, the reply lines, a numeric
// result code and the data the caller attached to the command.
class AtResult {
public:
    // Negative values are the final result words; 0 to 500 are +CME / +CMS error numbers
    // (300 to 500 the +CMS part). Larger numbers reported by a card are kept as they come.
    enum ResultCode {
        ResultOk = -1,
        ResultConnect = -2,
        ResultNoCarrier = -3,
        ResultError = -4,
        ResultNoDialtone = -5,
        ResultBusy = -6,
        ResultNoAnswer = -7,
        ResultTimeout = -8,
        // Set by the engine: the card sent more lines before the final result than
        // any answer holds (AtChat::kMaxAnswerLines, kMaxAnswerOctets).
        ResultAnswerTooLong = -9,
        ResultUnknownError = 500
    };

    // Per-command data of a caller; the result owns it.
    class UserData {
    public:
        virtual ~UserData();
    };

    struct ErrorRow {
        int number;
        const char* text;
    };
    struct FinalWordRow {
        int code;
        const char* word;
    };

    AtResult();
    ~AtResult();
    AtResult(AtResult&&) noexcept;
    AtResult& operator=(AtResult&&) noexcept;
    AtResult(const AtResult&) = delete;
    AtResult& operator=(const AtResult&) = delete;

    std::string resultText() const { return m_resultText; }
    std::string responseText() const { return m_responseText; }
    void setResponseText(const std::string& text) { m_responseText = text; }
    void appendResponseLine(const std::string& line);

    // Stores the final line and derives the result code from it.
    void setResultText(const std::string& text);
    // Stores the code and sets the result text to the code's text.
    void setResultCode(int code);
    int resultCode() const { return m_resultCode; }
    bool succeeded() const { return m_resultCode == ResultOk || m_resultCode == ResultConnect; }

    UserData* userData() const { return m_userData.get(); }
    // Takes ownership; a different object held before is deleted.
    void setUserData(UserData* data);
    // Hands the user data back to the caller (the result no longer owns it).
    UserData* takeUserData() { return m_userData.release(); }

    // The code a final line stands for (the rules of setResultText).
    static int codeFromText(std::string_view text);
    // The text of a code (the rules of setResultCode).
    static std::string textForCode(int code);

    // The text of an error number as 27.007 (+CME) or 27.005 (+CMS, cms
    // true) gives it, or null when that list has no such number.
    static const char* errorText(int number, bool cms);

    // The tables behind both conversions, in their search order.
    static std::span<const FinalWordRow> finalWordTable();
    static std::span<const ErrorRow> errorTable();

private:
    std::string m_resultText;
    std::string m_responseText;
    int m_resultCode;
    std::unique_ptr<UserData> m_userData;
};
