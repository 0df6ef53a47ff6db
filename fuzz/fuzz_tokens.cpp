// The token file and the Authorization header: parsing never throws; every token taken has a name
// of letters, digits, '-' and '_' and a secret of at least 24 printable characters, names and
// secrets are distinct; no problem line and no name holds a secret; the table finds each token by its secret.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/FuzzInput.h"
#include "web/Tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::string header = in.text(80);
    const std::string text = in.rest();
    (void)web::bearerToken(header);
    const web::TokenFile file = web::parseTokenFile(text);
    std::set<std::string> names, secrets;
    for (const web::Token& t : file.tokens) {
        fuzz::check(!t.name.empty() && t.name.size() <= 40, "name length", t.name);
        for (const char c : t.name)
            fuzz::check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_',
                        "name character", t.name);
        fuzz::check(t.secret.size() >= web::minTokenLength, "secret length", t.secret);
        for (const char c : t.secret) fuzz::check(c > 0x20 && c < 0x7f, "secret character", t.secret);
        fuzz::check(names.insert(t.name).second && secrets.insert(t.secret).second, "given twice", t.name);
        for (const std::string& problem : file.problems)
            fuzz::check(problem.find(t.secret) == std::string::npos, "secret in a problem line", problem);
        for (const web::Token& other : file.tokens)
            fuzz::check(other.name.find(t.secret) == std::string::npos, "secret inside a name", other.name);
    }
    web::TokenTable table;
    table.replace(file.tokens);
    for (const web::Token& t : file.tokens) {
        const auto found = table.check(t.secret);
        fuzz::check(found && found->name == t.name, "token not found", t.name);
    }
    return 0;
}
