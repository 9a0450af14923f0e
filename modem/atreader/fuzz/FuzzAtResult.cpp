// Result codes and reply reading over arbitrary text: never a crash or a read past the end.
#include "AtResult.h"
#include "AtResultReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    AtResult result;
    result.setResultText(text);
    // Feeds the derived code back, so textForCode runs on every value codeFromText can give.
    result.setResultCode(result.resultCode());
    result.setResponseText(text);

    AtResultReader reader(result);
    // The prefix is 0 to 3 bytes of the text itself, its length the first byte mod 4 (7 gives 3);
    // substr clamps on shorter text.
    const std::string prefix = size > 0 ? text.substr(0, data[0] % 4) : std::string();
    for (int lines = 0; lines < 64 && reader.findNext(prefix); ++lines) {
        for (int i = 0; i < 8; ++i) {
            reader.readNumber();
            reader.readDigit();
            reader.readQuoted();
        }
        reader.readLine();
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        readQuotedField(text, pos);
        readNumberField(text, pos);
        // Guarantees progress when neither reader moved pos.
        if (pos == before) ++pos;
    }
    std::size_t back = 0;
    const std::string quoted = "\"" + quoteAtText(text) + "\"";
    // Whatever quoteAtText writes must read back unchanged; the trap makes the fuzzer report any
    // difference.
    if (readQuotedField(quoted, back) != text) __builtin_trap();
    return 0;
}
