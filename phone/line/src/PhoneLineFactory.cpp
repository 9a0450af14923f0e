/*
 * Chooses the back end: "dummyat" gives the simulated line, and any other type gives the AT line.
 */
#include "PhoneLine.h"
#include "PhoneLineAt.h"
#include "PhoneLineDummy.h"

PhoneLinePrivate* createPhoneLinePrivate(PhoneLine* line, const std::string& type)
{
    if (type == "dummyat") return new PhoneLineDummy(line, "");
    return new PhoneLineAt(line, "");
}
