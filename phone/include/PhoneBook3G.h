#pragma once
// Facade of the line's PhoneBook3G service. The line makes it once, on the first
// PhoneLine accessor call, around the back end's service object, and keeps it.

class PhoneBook3GPrivate;

class PhoneBook3G {
public:
    explicit PhoneBook3G(PhoneBook3GPrivate* backEnd) : d(backEnd) {}
    PhoneBook3G(const PhoneBook3G&) = delete;
    PhoneBook3G& operator=(const PhoneBook3G&) = delete;

    // The back end's service object (owned by the line's back end; may be none).
    PhoneBook3GPrivate* backEnd() const { return d; }

private:
    PhoneBook3GPrivate* d;
};
