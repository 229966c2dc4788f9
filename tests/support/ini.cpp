/*
 * Turns the values a test has set into the text of an ini file and writes it out. The setters fill
 * optional fields or append to a list, text() renders them in a fixed order, and write() hands the
 * result to write_file.
 */
#include "ini.h"

#include "files.h"

namespace felto_test {

Ini Ini::exact(std::string bytes) {
    Ini ini;
    ini.exact_ = std::move(bytes);
    return ini;
}

Ini &Ini::key(const std::string &name, const std::string &value) {
    extra_lines_.push_back(name + "=" + value);
    return *this;
}

std::string Ini::text() const {
    // Exact bytes win over every other setting, even when they are empty, because the optional is
    // tested and not its content.
    if (exact_) return *exact_;
    std::string t = "[Platform]\n";
    auto line = [&](const char *name, const std::string &value) { t += std::string(name) + "=" + value + "\n"; };
    if (process_name_) line("ProcessName", *process_name_);
    if (parameter_) line("Parameter", *parameter_);
    if (wdt_) line("WDT", std::to_string(*wdt_));
    if (debug_) line("DebugEn", std::to_string(*debug_));
    if (dump_) line("GenerateKivoFileEn", std::to_string(*dump_));
    for (const auto &l : extra_lines_) t += l + "\n";
    return t;
}

void Ini::write(const std::string &path) const { write_file(path, text()); }

}  // namespace felto_test
