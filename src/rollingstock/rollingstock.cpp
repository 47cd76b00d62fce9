#include "rollingstock/rollingstock.hpp"

#include <cstdlib>
#include <cwctype>
#include <optional>

#include <locale.h>

#include "logging/log.hpp"
#include "platform/unicode/utf8.hpp"

namespace rollingstock {
namespace {

// Present in the environment, even with an empty value, or not.
std::optional<std::string> Lookup(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The C.UTF-8 locale's character classes follow the Unicode tables, whatever the process's locale.
locale_t UnicodeLocale()
{
    // Created once, on first use, and kept for the life of the process. newlocale returns a null
    // locale on failure, and ToUpper then leaves characters beyond ASCII unchanged.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

std::string ToUpper(std::string_view text)
{
    std::string upper;
    upper.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto decoded = platform::unicode::DecodeUtf8At(text, i);
        char32_t c = decoded.length == 0 ? char32_t{0xFFFD} : decoded.codepoint;
        i += decoded.length == 0 ? 1 : decoded.length;
        if (c >= 'a' && c <= 'z') {
            c = c - 'a' + 'A';
        } else if (c >= 0x80) {
            // Loaded only here: the locale's tables are 128 KiB resident that ASCII text never needs.
            locale_t locale = UnicodeLocale();
            if (locale != static_cast<locale_t>(nullptr)) {
                c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
            }
        }
        platform::unicode::AppendUtf8(upper, c);
    }
    return upper;
}

std::string GetRollingStockNumber()
{
    auto value = Lookup("MIVO_RSU_NR");
    if (!value) logging::Fatal("No MIVO_RSU_NR defined");
    // Reached only with a value, as Fatal ends the process.
    return *value;
}

std::string GetRollingStockTrainType()
{
    auto value = Lookup("MIVO_RSU_QVR_TYPE");
    if (!value) logging::Fatal("No MIVO_RSU_QVR_TYPE defined");
    return ToUpper(*value);
}

std::string GetRollingStockTrainSubType()
{
    auto value = Lookup("MIVO_RSU_QVR_SUBTYPE");
    return value ? ToUpper(*value) : std::string();
}

} // namespace rollingstock
