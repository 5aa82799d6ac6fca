/*
 * Rewrites Oracle-style SQL into text that SQLite or PostgreSQL can run, using small hand-written
 * scans that copy quoted text and comments whole. TTranslator walks a statement once. It rewrites
 * nvl, bitand, to_char and trunc calls, translating their arguments recursively, and replaces
 * sysdate and a rownum condition; Run then appends the limit the rownum gave. TStoredOrderPlan
 * rescans the translated text with one level per open parenthesis and records insertions by
 * position: an optional table hint and a closing ORDER BY key. NameDerivedTables and
 * SQLiteNullOrder also collect positioned insertions, applied through Insert from the back so
 * earlier positions stay valid. Text these scans cannot take apart raises EDatabaseError.
 */
#include "uVarnelOraDialect.h"

#include "uHVGeneral.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace {

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// A word starts with a letter or underscore and continues with letters, digits, '_', '$' or '#',
// so "a$b#1" is a single word.
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}

// Length of the quoted text, comment or single character starting at `i`.
std::size_t LexemeLength(std::string_view s, std::size_t i) {
    const char c = s[i];
    // A quote ends at the next matching quote that is not doubled: for 'it''s' the pair '' is
    // stepped over and the length from the opening quote is 7.
    if (c == '\'' || c == '"') {
        std::size_t j = i + 1;
        while (j < s.size()) {
            if (s[j] == c) {
                if (j + 1 < s.size() && s[j + 1] == c) { // doubled quote inside
                    j += 2;
                    continue;
                }
                return j + 1 - i;
            }
            ++j;
        }
        throw EDatabaseError("Unterminated quote in statement");
    }
    // A "--" comment stops before its newline (or at the end of the text); the newline is then
    // read as a lexeme of its own.
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
        const auto end = s.find('\n', i);
        return (end == std::string_view::npos ? s.size() : end) - i;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        const auto end = s.find("*/", i + 2);
        if (end == std::string_view::npos)
            throw EDatabaseError("Unterminated comment in statement");
        return end + 2 - i;
    }
    // Any other character is a lexeme of one, so callers move byte by byte over blanks, digits and
    // operators.
    return 1;
}

// The end of the name that starts at `i`.
std::size_t WordEnd(std::string_view s, std::size_t i) {
    while (i < s.size() && IsIdentChar(s[i]))
        ++i;
    return i;
}

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}

// The words at parenthesis depth 0, lower-cased.
std::vector<std::string> TopLevelWords(std::string_view s) {
    // Words inside quotes or comments never count, because those are skipped as whole lexemes; "a
    // (select b) or c" gives {"a", "or", "c"}.
    std::vector<std::string> words;
    int depth = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '(') {
            ++depth, ++i;
        } else if (c == ')') {
            --depth, ++i;
        } else if (IsIdentStart(c) && (i == 0 || !IsIdentChar(s[i - 1]))) {
            const std::size_t j = WordEnd(s, i);
            if (depth == 0)
                words.push_back(LowerCase(s.substr(i, j - i)));
            i = j;
        } else {
            i += LexemeLength(s, i);
        }
    }
    return words;
}

// The database a statement is translated for.
enum class TTarget { SQLite, PostgreSQL };

// FSQL is only a view, so the text passed in must stay alive while Run works. Translate records
// the rownum limit in FLimit, and Run turns it into a trailing limit clause.
class TTranslator {
public:
    // FSysdate is built once here, so every sysdate in one statement becomes the same text.
    TTranslator(std::string_view sql, TDateTime now, TTarget target)
        : FSQL(sql), FTarget(target),
          // Oracle's sysdate is the database server's clock: PostgreSQL has
          // one; SQLite, a file, takes the caller's.
          FSysdate(target == TTarget::PostgreSQL
                       ? std::string("localtimestamp(0)")
                       : "'" + FormatDateTime("yyyy-mm-dd hh:nn:ss", now) + "'") {}

    // The word check runs over the source text after Translate has found a rownum: with any of
    // those words at the top level, a limit appended at the end would change the query. "select *
    // from t where rownum <= 5" becomes "select * from t where 1 limit 5".
    std::string Run() {
        std::string out = Translate(FSQL, true);
        if (FLimit) {
            for (const std::string &w : TopLevelWords(FSQL))
                if (w == "or" || w == "order" || w == "group" || w == "union" || w == "limit" ||
                    w == "having" || w == "intersect" || w == "minus")
                    throw EDatabaseError("rownum cannot be translated next to \"" + w + "\"");
            out += " limit " + std::to_string(*FLimit);
        }
        return out;
    }

private:
    // `outermost` is true only for the call from Run; call arguments are translated with false, so
    // a rownum inside them is refused. `depth` counts the parentheses of this text, so a rownum in
    // a parenthesised subquery is refused as well.
    std::string Translate(std::string_view s, bool outermost) {
        std::string out;
        out.reserve(s.size() + 32);
        int depth = 0;
        std::size_t i = 0;
        while (i < s.size()) {
            const char c = s[i];
            const bool wordStart = IsIdentStart(c) && (i == 0 || !IsIdentChar(s[i - 1]));
            if (!wordStart) {
                if (c == '(')
                    ++depth;
                else if (c == ')')
                    --depth;
                // A '(' inside quotes does not change depth, because the quoted lexeme starts with
                // the quote character and is copied whole.
                const std::size_t n = LexemeLength(s, i);
                out.append(s.substr(i, n));
                i += n;
                continue;
            }
            const std::size_t j = WordEnd(s, i);
            const std::string_view word = s.substr(i, j - i);
            const std::string lower = LowerCase(word);
            const char before = PreviousNonBlank(s, i);
            // A word after '.' or ':' (blanks allowed) is a column of a qualified name or a
            // parameter, so "t.nvl(x)" and ":sysdate" stay as written.
            if (before == '.' || before == ':' || (i > 0 && s[i - 1] == ':')) {
                out.append(word); // a qualified name or a parameter
                i = j;
                continue;
            }
            const std::size_t afterWord = SkipBlanks(s, j);
            // Blanks may separate the name from its '(', so "nvl (a, b)" is still a call;
            // "sysdate(" is not a call this code rewrites and is copied as a word.
            const bool call = afterWord < s.size() && s[afterWord] == '(';
            if (call && (lower == "nvl" || lower == "bitand" || lower == "to_char" ||
                         lower == "trunc")) {
                // The whole call is replaced and i jumps past its closing parenthesis; each
                // argument is translated on its own, so nested calls such as nvl(trunc(d),
                // sysdate) are rewritten too.
                const std::size_t close = MatchingParen(s, afterWord);
                std::vector<std::string> args;
                for (std::string_view arg : SplitArguments(s.substr(afterWord + 1, close - afterWord - 1)))
                    args.push_back(Translate(arg, false));
                out += Rewrite(lower, word, args, FTarget);
                i = close + 1;
            } else if (lower == "sysdate" && !call) {
                out += FSysdate;
                i = j;
            } else if (lower == "rownum" && !call) {
                // RownumCondition reads the previous word from the output so far, and it sets
                // FAfterRownum past the compared number, where scanning resumes.
                out += RownumCondition(s, j, outermost && depth == 0, out);
                i = FAfterRownum;
            } else {
                out.append(word);
                i = j;
            }
        }
        return out;
    }

    // Returns '\0' when only blanks, or nothing, come before i.
    static char PreviousNonBlank(std::string_view s, std::size_t i) {
        while (i > 0) {
            --i;
            if (!std::isspace(static_cast<unsigned char>(s[i])))
                return s[i];
        }
        return '\0';
    }

    // `open` must index a '('. Depth becomes 1 there and the '(' and ')' inside quotes are skipped
    // with their lexemes; with no match this throws.
    static std::size_t MatchingParen(std::string_view s, std::size_t open) {
        int depth = 0;
        std::size_t i = open;
        while (i < s.size()) {
            if (s[i] == '(')
                ++depth;
            else if (s[i] == ')' && --depth == 0)
                return i;
            i += LexemeLength(s, i);
        }
        throw EDatabaseError("Unbalanced parentheses in statement");
    }

    // Splits at commas outside nested parentheses and quotes, and the pieces keep their blanks. A
    // blank list gives no arguments, while "a," gives two, the second empty.
    static std::vector<std::string_view> SplitArguments(std::string_view s) {
        std::vector<std::string_view> args;
        int depth = 0;
        std::size_t start = 0, i = 0;
        while (i < s.size()) {
            if (s[i] == '(')
                ++depth;
            else if (s[i] == ')')
                --depth;
            else if (s[i] == ',' && depth == 0) {
                args.push_back(s.substr(start, i - start));
                start = i + 1;
            }
            i += LexemeLength(s, i);
        }
        if (!Trim(s).empty() || !args.empty())
            args.push_back(s.substr(start));
        return args;
    }

    // Translate calls this for the four names only, which is why the last branch can take trunc
    // without testing for it. `need` names the word as written in its refusal.
    static std::string Rewrite(const std::string &lower, std::string_view word,
                               const std::vector<std::string> &args, TTarget target) {
        const bool pg = target == TTarget::PostgreSQL;
        const auto need = [&](std::size_t n) {
            if (args.size() != n)
                throw EDatabaseError(std::string(word) + " with " + std::to_string(args.size()) +
                                     " arguments cannot be translated");
        };
        if (lower == "nvl") {
            need(2);
            // Blanks from the arguments carry over: "nvl(a, b)" becomes "ifnull(a, b)" for SQLite.
            return (pg ? "coalesce(" : "ifnull(") + args[0] + "," + args[1] + ")";
        }
        if (lower == "bitand") {
            need(2);
            // Each operand is parenthesised, so "bitand(a+1, b)" keeps a+1 together: "((a+1) & (
            // b))".
            return "((" + args[0] + ") & (" + args[1] + "))";
        }
        if (lower == "to_char") {
            need(1);
            return "cast(" + args[0] + " as text)";
        }
        need(1); // trunc
        if (pg)
            return "date_trunc('day', " + args[0] + ")";
        return "datetime(" + args[0] + ", 'start of day')";
    }

    // "rownum <op> <n>" with the word ending at j: returns the replacement
    // condition and records the limit.
    std::string RownumCondition(std::string_view s, std::size_t j, bool topLevel,
                                const std::string &out) {
        // `topLevel` is false inside parentheses of the outermost text and inside any call
        // argument.
        if (!topLevel)
            throw EDatabaseError("rownum inside a subquery cannot be translated");
        std::string prev;
        {
            // The word just before rownum is taken from the output after trailing blanks, so
            // "where rownum" and "and rownum" pass, while "or", "(" or anything else is refused.
            std::size_t e = out.size();
            while (e > 0 && std::isspace(static_cast<unsigned char>(out[e - 1])))
                --e;
            std::size_t b = e;
            while (b > 0 && IsIdentChar(out[b - 1]))
                --b;
            prev = LowerCase(std::string_view(out).substr(b, e - b));
        }
        if (prev != "where" && prev != "and")
            throw EDatabaseError("rownum must follow \"where\" or \"and\" to be translated");
        std::size_t k = SkipBlanks(s, j);
        std::string op;
        // "<=" is tested before "<" so it is not read as "<" followed by "=".
        if (s.substr(k, 2) == "<=")
            op = "<=";
        else if (k < s.size() && (s[k] == '=' || s[k] == '<'))
            op = std::string(1, s[k]);
        else
            throw EDatabaseError("rownum without =, < or <= cannot be translated");
        k = SkipBlanks(s, k + op.size());
        std::size_t d = k;
        while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d])))
            ++d;
        // Only digits are read, so a sign or decimal point is refused, and a number that runs into
        // a name character, as in "5x", is refused too.
        const auto n = TryStrToInt(s.substr(k, d - k));
        if (!n || (d < s.size() && IsIdentChar(s[d])))
            throw EDatabaseError("rownum must be compared with a whole number to be translated");
        // Oracle numbers the rows as it returns them: rownum = 1 keeps the
        // first, rownum = 2 keeps none.
        long long limit = op == "=" ? (*n == 1 ? 1 : 0) : op == "<=" ? *n : *n - 1;
        if (limit < 0)
            limit = 0;
        // Several rownum conditions joined by "and" keep the smallest limit: "rownum <= 10 and
        // rownum < 5" ends with limit 4.
        if (FLimit && *FLimit < limit)
            limit = *FLimit;
        FLimit = limit;
        FAfterRownum = d;
        // PostgreSQL wants a truth value where SQLite takes a number.
        return FTarget == TTarget::PostgreSQL ? "true" : "1";
    }

    std::string_view FSQL;
    TTarget FTarget;
    std::string FSysdate;
    // Empty until a rownum is translated; Run appends a limit only when it holds a value.
    std::optional<long long> FLimit;
    // A position in the text that the current Translate call scans, not in FSQL.
    std::size_t FAfterRownum = 0;
};

} // namespace

std::string TranslateOracleToSQLite(std::string_view ASQL, TDateTime ANow) {
    // ANow is the time that every sysdate in the statement becomes.
    return TTranslator(ASQL, ANow, TTarget::SQLite).Run();
}

namespace {

// The table whose rows an ordered query reads in stored order (see
// SQLiteStatementText).
constexpr std::string_view StoredOrderTable = "invn_sbs";

// Words that end a table reference where an alias could stand.
bool IsClauseWord(const std::string &w) {
    // Used to tell an alias from the next clause: in "from invn_sbs s where" the word "s" is the
    // alias, while in "from invn_sbs where" there is none.
    static const char *const words[] = {"on",     "using", "where",  "join",  "inner", "left",
                                        "right",  "full",  "cross",  "natural", "outer",
                                        "order",  "group", "having", "limit", "union",
                                        "except", "intersect", "window", "not", "indexed",
                                        "select", "from"};
    for (const char *k : words)
        if (w == k)
            return true;
    return false;
}

// Keeps one TLevel per open parenthesis above a bottom level for the whole statement. A level is
// finished when its ')' arrives, and the bottom one at the end of the text. Edits are positions in
// FSQL, inserted from the last to the first so earlier positions stay valid.
class TStoredOrderPlan {
public:
    // ATableHint follows the table's reference (may be empty); ATieBreak
    // is the column that ends the order, qualified by the table's alias.
    TStoredOrderPlan(std::string_view sql, std::string ATableHint, std::string ATieBreak)
        : FSQL(sql), FTableHint(std::move(ATableHint)), FTieBreak(std::move(ATieBreak)) {}

    std::string Run() {
        FLevels.assign(1, TLevel{});
        std::string lastWord;
        std::size_t i = 0;
        while (i < FSQL.size()) {
            const char c = FSQL[i];
            if (c == '(') {
                FLevels.emplace_back();
                lastWord.clear();
                ++i;
                continue;
            }
            if (c == ')') {
                // A ')' with no matching '(' pops nothing, so the bottom level always remains for
                // the final Finish.
                if (FLevels.size() > 1) {
                    Finish(FLevels.back(), i);
                    FLevels.pop_back();
                }
                lastWord.clear();
                ++i;
                continue;
            }
            // Recording "," lets the table count as a reference in a list such as "from a,
            // invn_sbs".
            if (c == ',') {
                lastWord = ",";
                ++i;
                continue;
            }
            if (!IsIdentStart(c) || (i > 0 && IsIdentChar(FSQL[i - 1]))) {
                i += LexemeLength(FSQL, i);
                continue;
            }
            const std::size_t j = WordEnd(FSQL, i);
            const std::string word = LowerCase(FSQL.substr(i, j - i));
            // Only the character right before the word is checked, so "t. invn_sbs" is not treated
            // as qualified here.
            const bool qualified = i > 0 && (FSQL[i - 1] == '.' || FSQL[i - 1] == ':');
            TLevel &level = FLevels.back();
            // A word followed by '.' qualifies a column, as in invn_sbs.item_sid, so the table
            // named that way is not a table reference.
            if (qualified || (j < FSQL.size() && FSQL[j] == '.')) {
                // a column, a parameter or a qualifier: not a table reference
            } else if (word == StoredOrderTable && level.InFrom &&
                       (lastWord == "from" || lastWord == "join" || lastWord == ",")) {
                TableReference(level, j);
            } else if (word == "from") {
                level.InFrom = true;
            } else if (word == "where" || word == "select") {
                level.InFrom = false;
            } else if (word == "order" && NextWord(j) == "by") {
                level.InFrom = false;
                level.OrderBy = true;
            } else if (word == "limit" || word == "offset") {
                // The first LIMIT or OFFSET after the ORDER BY marks where the new key goes:
                // "order by name limit 5" becomes "order by name, s.rowid limit 5".
                if (level.OrderBy && !level.OrderEnd)
                    level.OrderEnd = i;
            } else if (word == "group" || word == "distinct" || word == "having" ||
                       word == "union" || word == "intersect" || word == "except") {
                level.InFrom = false;
                level.Excluded = true;
            }
            lastWord = word;
            i = j;
        }
        // Inner levels were finished at their ')'; the statement's own level ends at the end of
        // the text.
        Finish(FLevels.front(), FSQL.size());
        std::string out(FSQL);
        std::sort(FEdits.begin(), FEdits.end(),
                  [](const auto &a, const auto &b) { return a.first > b.first; });
        for (const auto &[at, text] : FEdits)
            out.insert(at, text);
        return out;
    }

private:
    // InFrom holds from FROM up to the next clause word; Excluded marks a level that gets no
    // edits.
    struct TLevel {
        std::optional<std::size_t> TableEnd; // where " not indexed" goes
        std::string Qualifier;               // the alias, or the table's name
        bool InFrom = false;
        bool OrderBy = false;
        std::optional<std::size_t> OrderEnd; // a LIMIT or OFFSET after the ORDER BY
        bool Excluded = false;
    };

    // The lower-cased word starting at the first non-blank from `i`, or "".
    std::string NextWord(std::size_t i) const {
        i = SkipBlanks(FSQL, i);
        if (i >= FSQL.size() || !IsIdentStart(FSQL[i]))
            return {};
        return LowerCase(FSQL.substr(i, WordEnd(FSQL, i) - i));
    }

    // The table's name ends at `j`: records where its alias (if any) ends.
    void TableReference(TLevel &level, std::size_t j) {
        if (level.TableEnd) { // read twice in one query: left as it is
            level.Excluded = true;
            return;
        }
        // With or without "as", a following word that is not a clause word is the alias: for
        // "invn_sbs as s" the reference ends after "s" and the qualifier is "s".
        std::size_t end = j;
        std::string qualifier(StoredOrderTable);
        std::size_t k = SkipBlanks(FSQL, j);
        std::string next = NextWord(j);
        if (next == "as") {
            k = SkipBlanks(FSQL, WordEnd(FSQL, k));
            next = NextWord(k);
        }
        if (!next.empty() && !IsClauseWord(next)) {
            end = WordEnd(FSQL, k);
            qualifier = FSQL.substr(k, end - k);
            next = NextWord(end);
        }
        // "not" is a clause word, so in "invn_sbs not indexed" no alias is taken and the check
        // here sees "not".
        if (next == "indexed" || next == "not") { // an index choice of its own
            level.Excluded = true;
            return;
        }
        level.TableEnd = end;
        level.Qualifier = qualifier;
    }

    // Edits go only to a level with the table, an ORDER BY and no exclusion. The key goes at the
    // LIMIT or OFFSET, or else at the level's end, stepped back over blanks so it follows the last
    // key directly.
    void Finish(const TLevel &level, std::size_t end) {
        if (!level.TableEnd || !level.OrderBy || level.Excluded)
            return;
        std::size_t orderEnd = level.OrderEnd.value_or(end);
        while (orderEnd > 0 && std::isspace(static_cast<unsigned char>(FSQL[orderEnd - 1])))
            --orderEnd;
        if (!FTableHint.empty())
            FEdits.emplace_back(*level.TableEnd, FTableHint);
        // With an empty hint, as for PostgreSQL, only the key is added.
        FEdits.emplace_back(orderEnd, ", " + level.Qualifier + "." + FTieBreak);
    }

    std::string_view FSQL;
    std::string FTableHint;
    std::string FTieBreak;
    std::vector<TLevel> FLevels;
    // Positions index FSQL as given, not the text being built.
    std::vector<std::pair<std::size_t, std::string>> FEdits;
};

} // namespace

std::string SQLiteStatementText(std::string_view ASQL, TDateTime ANow) {
    // The plan scans the translated text, so its positions refer to that text rather than to ASQL.
    return TStoredOrderPlan(TranslateOracleToSQLite(ASQL, ANow), " not indexed", "rowid").Run();
}

namespace {

// Words after which a derived table's alias would stand, had it one.
bool EndsTableReference(const std::string &w) {
    // A ')' of a derived table followed by one of these words has no alias.
    static const char *const words[] = {"where", "order", "group",  "having",    "union",
                                        "minus", "join",  "inner",  "left",      "right",
                                        "full",  "cross", "on",     "limit",     "offset",
                                        "fetch", "window", "except", "intersect", "natural"};
    for (const char *k : words)
        if (w == k)
            return true;
    return false;
}

// The lower-cased word at the first non-blank from `i`, or "".
std::string WordFrom(std::string_view s, std::size_t i) {
    i = SkipBlanks(s, i);
    if (i >= s.size() || !IsIdentStart(s[i]))
        return {};
    return LowerCase(s.substr(i, WordEnd(s, i) - i));
}

// The lower-cased word that ends just before `i` (blanks skipped), or "".
std::string WordBefore(std::string_view s, std::size_t i) {
    // Returns "" when a non-name character comes before i, as in "in (".
    while (i > 0 && std::isspace(static_cast<unsigned char>(s[i - 1])))
        --i;
    std::size_t b = i;
    while (b > 0 && IsIdentChar(s[b - 1]))
        --b;
    return LowerCase(s.substr(b, i - b));
}

// Applies edits (position, text to insert) to ASQL.
std::string Insert(std::string_view ASQL, std::vector<std::pair<std::size_t, std::string>> AEdits) {
    std::string out(ASQL);
    // Sorting from last to first position means each insertion leaves the positions still to come
    // unchanged.
    std::stable_sort(AEdits.begin(), AEdits.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &[at, text] : AEdits)
        out.insert(at, text);
    return out;
}

// A derived table ("from (select ...)", "join (select ...)") without an
// alias gets one: Oracle and SQLite do without, PostgreSQL 15 does not.
std::string NameDerivedTables(std::string_view s) {
    // `derived` keeps one flag per open '(' so its ')' knows whether it opened "from (select" or
    // "join (select". Aliases are numbered as the parentheses close: "select * from (select 1)
    // where x" gets "as derived_1" after the ")".
    std::vector<std::pair<std::size_t, std::string>> edits;
    std::vector<bool> derived; // per open "(": a derived table
    int named = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '(') {
            const std::string before = WordBefore(s, i);
            derived.push_back((before == "from" || before == "join") && WordFrom(s, i + 1) == "select");
            ++i;
        } else if (s[i] == ')') {
            if (!derived.empty() && derived.back()) {
                const std::string next = WordFrom(s, i + 1);
                const std::size_t k = SkipBlanks(s, i + 1);
                // The ')' may also end the text or be followed by ')', ',' or ';'; any other
                // following word is taken as an existing alias and left alone.
                const bool ends = k >= s.size() || s[k] == ')' || s[k] == ',' || s[k] == ';';
                if ((ends && next.empty()) || EndsTableReference(next))
                    edits.emplace_back(i + 1, " as derived_" + std::to_string(++named));
            }
            // Every ')' pops its flag, so the stack stays aligned with the open parentheses.
            if (!derived.empty())
                derived.pop_back();
            ++i;
        } else {
            i += LexemeLength(s, i);
        }
    }
    return Insert(s, std::move(edits));
}

// Every ORDER BY key says where its nulls go, as SQLite puts them: first
// when ascending, last when descending (PostgreSQL's own order is the
// other way round, as Oracle's is). A key that says it already is left.
std::string SQLiteNullOrder(std::string_view s) {
    std::vector<std::pair<std::size_t, std::string>> edits;
    // Blank keys and keys that already name "nulls" are skipped; only a last top-level word "desc"
    // gives "nulls last". "order by a desc, b" becomes "order by a desc nulls last, b nulls
    // first".
    const auto keyEnds = [&](std::size_t begin, std::size_t end) {
        while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1])))
            --end;
        const std::vector<std::string> words = TopLevelWords(s.substr(begin, end - begin));
        if (end == begin || std::find(words.begin(), words.end(), "nulls") != words.end())
            return;
        const bool desc = !words.empty() && words.back() == "desc";
        edits.emplace_back(end, desc ? " nulls last" : " nulls first");
    };
    // The scan steps into parentheses, so each ORDER BY at any depth outside quotes and comments
    // is reached.
    for (std::size_t i = 0; i < s.size();) {
        const bool word = IsIdentStart(s[i]) && (i == 0 || !IsIdentChar(s[i - 1]));
        if (!word) {
            i += LexemeLength(s, i);
            continue;
        }
        const std::size_t j = WordEnd(s, i);
        if (LowerCase(s.substr(i, j - i)) != "order" || WordFrom(s, j) != "by") {
            i = j;
            continue;
        }
        // The keys run to the ")" that closes the clause's query, a LIMIT,
        // OFFSET or FETCH, or the end; split at commas of their level.
        std::size_t k = WordEnd(s, SkipBlanks(s, j));
        std::size_t keyStart = k;
        int depth = 0;
        for (; k < s.size();) {
            const char c = s[k];
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // A ')' at this depth closes the query the clause belongs to, so the keys stop
                // there.
                if (depth == 0)
                    break;
                --depth;
            } else if (c == ',' && depth == 0) {
                keyEnds(keyStart, k);
                keyStart = k + 1;
            } else if (depth == 0 && IsIdentStart(c) && !IsIdentChar(s[k - 1])) {
                const std::string w = LowerCase(s.substr(k, WordEnd(s, k) - k));
                if (w == "limit" || w == "offset" || w == "fetch")
                    break;
                k = WordEnd(s, k);
                continue;
            }
            k += LexemeLength(s, k);
        }
        keyEnds(keyStart, k);
        // Scanning resumes where the keys stopped.
        i = k;
    }
    return Insert(s, std::move(edits));
}

} // namespace

std::string TranslateOracleToPostgreSQL(std::string_view ASQL) {
    // 0 is passed as the time because the PostgreSQL sysdate text does not use it; derived tables
    // get their aliases after translation.
    return NameDerivedTables(TTranslator(ASQL, 0, TTarget::PostgreSQL).Run());
}

std::string PostgreSQLStatementText(std::string_view ASQL) {
    const std::string text = TranslateOracleToPostgreSQL(ASQL);
    // The nulls step runs last, so the item_sid key added by the plan also receives "nulls first".
    return SQLiteNullOrder(TStoredOrderPlan(text, "", "item_sid").Run());
}
