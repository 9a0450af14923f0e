/*
 * A single process-wide server, built on the first instance() call, owns the phone lines it
 * creates and finds them by name.
 */
#include "PhoneServer.h"

#include "PhoneLine.h"

PhoneServer* PhoneServer::instance()
{
    static PhoneServer server;
    return &server;
}

PhoneServer::PhoneServer(const std::string& lineType) { lines_.push_back(new PhoneLine(lineType)); }

PhoneServer::~PhoneServer()
{
    // Lines are deleted newest first.
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) delete *it;
    lines_.clear();
}

PhoneLine* PhoneServer::line(const std::string& name) const
{
    for (PhoneLine* l : lines_) {
        // If several lines share a name, the first one created is returned; an unknown name gives
        // null.
        if (l->name() == name) return l;
    }
    return nullptr;
}
