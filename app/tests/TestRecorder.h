// Shared between the host tests and the test plug-in: what the plug-in's maps saw.
#pragma once

#include <string>
#include <vector>

namespace testrec {

void Record(const std::string& event);
std::vector<std::string> Events();
void Clear();
// Values the plug-in hands the test (window pointers and the like).
void SetValue(const std::string& key, long long value);
long long Value(const std::string& key);

}  // namespace testrec
