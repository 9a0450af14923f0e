#pragma once
// Facade of the line's PhoneBook service. The line makes it once, on the first
// PhoneLine accessor call, around the back end's service object, and keeps it.

class PhoneBookPrivate;

class PhoneBook {
public:
    explicit PhoneBook(PhoneBookPrivate* backEnd) : d(backEnd) {}
    PhoneBook(const PhoneBook&) = delete;
    PhoneBook& operator=(const PhoneBook&) = delete;

    // The back end's service object (owned by the line's back end; may be none).
    PhoneBookPrivate* backEnd() const { return d; }

private:
    PhoneBookPrivate* d;
};
