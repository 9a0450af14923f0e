// Remaining PIN and PUK attempts of the SIM, as the card reports them.
#pragma once

#include <array>
#include <string>

class CSimStatus {
public:
    CSimStatus() = default;
    CSimStatus(const CSimStatus&) = default;
    CSimStatus& operator=(const CSimStatus&) = default;
    virtual ~CSimStatus() = default;

    // Stores the four counts; a count of 0 marks that PIN blocked.
    void SetAttempts(int pin, int pin2, int puk, int puk2);
    void GetFlags(bool* pinUsable, bool* pinBlocked, bool* pin2Usable, bool* pin2Blocked) const;

    int GetPinAttempts() const { return m_nPin; }
    int GetPukAttempts() const { return m_nPuk; }
    int GetPin2Attempts() const { return m_nPin2; }
    int GetPuk2Attempts() const { return m_nPuk2; }
    bool IsPinUsable() const { return m_bPinUsable; }
    bool IsPinBlocked() const { return m_bPinBlocked; }
    bool IsPin2Usable() const { return m_bPin2Usable; }
    bool IsPin2Blocked() const { return m_bPin2Blocked; }

private:
    int m_nPin = 0;
    int m_nPuk = 0;
    int m_nPin2 = 0;
    int m_nPuk2 = 0;
    bool m_bPinUsable = true;
    bool m_bPinBlocked = false;
    bool m_bPin2Usable = true;
    bool m_bPin2Blocked = false;
};

namespace launch {

// The largest count taken from a reply; larger numbers are clamped to it.
constexpr int kMaxAttemptCount = 99;

// Reads the four counters (PIN, PIN2, PUK, PUK2) of a remaining-attempts reply
// such as "3,3,10,10" or "3, 3, 10, 10": text before the first digit is
// skipped, blanks are ignored, any other non-digit moves to the next counter,
// text after the fourth counter is ignored, each counter is clamped to
// 0..kMaxAttemptCount. False when the text holds no digit or an error word
// (the counters are then all 0).
bool ReadAttemptCounters(const std::string& text, std::array<int, 4>& counters);

}  // namespace launch
