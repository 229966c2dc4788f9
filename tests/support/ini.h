// The one builder of felto.ini for the tests. Keys are set by chaining and
// written below "[Platform]" in a fixed order, only those that were set:
//   Ini().process_name("sleep").parameter("30").wdt(0).debug(1)
// A test that needs exact bytes (no header, odd line ends, NUL bytes) uses
// Ini::exact, whose bytes are written as they are.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace felto_test {

class Ini {
public:
    Ini() = default;
    static Ini exact(std::string bytes);

    Ini &process_name(std::string value) { return set(process_name_, std::move(value)); }
    Ini &parameter(std::optional<std::string> value) { parameter_ = std::move(value); return *this; }
    Ini &wdt(int value) { return set(wdt_, value); }
    Ini &debug(int value) { return set(debug_, value); }  // DebugEn
    Ini &dump(int value) { return set(dump_, value); }    // GenerateKivoFileEn
    // Any other line below the keys above, e.g. key("Version", "2.4.1").
    Ini &key(const std::string &name, const std::string &value);

    std::string text() const;
    void write(const std::string &path) const;

private:
    template <typename T>
    Ini &set(std::optional<T> &field, T value) {
        field = std::move(value);
        return *this;
    }

    std::optional<std::string> exact_;
    std::optional<std::string> process_name_, parameter_;
    std::optional<int> wdt_, debug_, dump_;
    std::vector<std::string> extra_lines_;
};

}  // namespace felto_test
