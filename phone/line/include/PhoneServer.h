#pragma once
// The process-wide owner of the phone lines.

#include <string>
#include <vector>

class PhoneLine;

class PhoneServer {
public:
    // The one server, built on first use (with its one line, type "").
    static PhoneServer* instance();

    // A server with one line of the given type (tests use "dummyat").
    explicit PhoneServer(const std::string& lineType = "");
    ~PhoneServer();
    PhoneServer(const PhoneServer&) = delete;
    PhoneServer& operator=(const PhoneServer&) = delete;

    // First line whose name equals name, or null.
    PhoneLine* line(const std::string& name) const;

private:
    std::vector<PhoneLine*> lines_;
};
