// Remaining PIN and PUK attempts of the SIM, as the card reports them: the
// record of the launch page and of the PIN pages.
#pragma once

class CSimStatus {
public:
    CSimStatus() = default;
    CSimStatus(const CSimStatus&) = default;
    CSimStatus& operator=(const CSimStatus&) = default;
    virtual ~CSimStatus() = default;

    // Stores the four counts; a count of 0 marks that PIN blocked.
    void SetAttempts(int pin, int pin2, int puk, int puk2)
    {
        m_nPin = pin;
        m_nPin2 = pin2;
        m_nPuk = puk;
        m_nPuk2 = puk2;
        m_bPinUsable = pin != 0;
        m_bPinBlocked = pin == 0;
        m_bPin2Usable = pin2 != 0;
        m_bPin2Blocked = pin2 == 0;
    }
    void GetFlags(bool* pinUsable, bool* pinBlocked, bool* pin2Usable, bool* pin2Blocked) const
    {
        if (pinUsable) *pinUsable = m_bPinUsable;
        if (pinBlocked) *pinBlocked = m_bPinBlocked;
        if (pin2Usable) *pin2Usable = m_bPin2Usable;
        if (pin2Blocked) *pin2Blocked = m_bPin2Blocked;
    }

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
