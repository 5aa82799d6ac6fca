#include "uHVCommandLine.h"

#include "uHVGeneral.h"
#include "uHVVersion.h"

#include <algorithm>
#include <iostream>

namespace {

bool IsOneOf(std::string_view arg, std::initializer_list<std::string_view> forms) {
    return std::any_of(forms.begin(), forms.end(),
                       [arg](std::string_view form) { return SameText(arg, form); });
}

bool IsHelp(std::string_view arg) {
    return IsOneOf(arg, {"-help", "--help", "-h", "-?", "/?", "/help", "/h"});
}

bool IsVersion(std::string_view arg) {
    return IsOneOf(arg, {"-version", "--version", "/version"});
}

bool IsSwitchChar(char c) { return c == '-' || c == '/'; }

// The switch named by `arg` (after its switch character, up to "=" or ":"),
// or nullptr.
const TSwitchDef *FindSwitch(std::string_view name, std::span<const TSwitchDef> switches) {
    for (const TSwitchDef &entry : switches)
        if (SameText(name, entry.Name))
            return &entry;
    return nullptr;
}

const TForeignOption *FindForeign(std::string_view arg, std::span<const TForeignOption> foreign) {
    if (arg.size() < 2 || arg.front() != '-')
        return nullptr;
    std::string_view name = arg.substr(1);
    if (name.front() == '-')
        name.remove_prefix(1);
    for (const TForeignOption &option : foreign) {
        const bool inline_value = !option.Name.empty() && option.Name.back() == '=';
        if (inline_value ? name.starts_with(option.Name) && name.size() > option.Name.size()
                         : name == option.Name)
            return &option;
    }
    return nullptr;
}

std::string SwitchForm(const TSwitchDef &entry) {
    std::string form = "-" + std::string(entry.Name);
    if (!entry.Value.empty())
        form += "=" + std::string(entry.Value);
    if (entry.TakesOperands)
        form += " key=value ...";
    return form;
}

// As QGuiApplication, its platform plugins and QApplication read them.
constexpr TForeignOption QtOptionList[] = {
    {"platform", true},      {"platformpluginpath", true}, {"platformtheme", true},
    {"plugin", true},        {"qwindowgeometry", true},    {"geometry", true},
    {"qwindowtitle", true},  {"title", true},              {"qwindowicon", true},
    {"icon", true},          {"session", true},            {"display", true},
    {"name", true},          {"style", true},              {"stylesheet", true},
    {"style=", false},       {"stylesheet=", false},       {"qmljsdebugger=", false},
    {"reverse", false},      {"widgetcount", false},       {"testability", false},
    {"nograb", false},       {"dograb", false},            {"sync", false},
};

} // namespace

std::span<const TForeignOption> QtOptions() { return QtOptionList; }

TCommandLineVerdict CheckCommandLine(const std::vector<std::string> &args,
                                     std::span<const TSwitchDef> switches,
                                     std::span<const TForeignOption> foreign) {
    if (std::any_of(args.begin(), args.end(), [](const std::string &a) { return IsHelp(a); }))
        return {TCommandLineRequest::clrHelp, ""};
    if (std::any_of(args.begin(), args.end(), [](const std::string &a) { return IsVersion(a); }))
        return {TCommandLineRequest::clrVersion, ""};
    const auto refuse = [](std::string problem) {
        return TCommandLineVerdict{TCommandLineRequest::clrRefused, std::move(problem)};
    };
    bool operandsAllowed = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (const TForeignOption *option = FindForeign(arg, foreign)) {
            if (option->SeparateValue && ++i >= args.size())
                return refuse("the option " + arg + " needs a value");
            continue;
        }
        if (arg.size() < 2 || !IsSwitchChar(arg.front())) {
            if (operandsAllowed && !arg.empty() && !IsSwitchChar(arg.front()))
                continue;
            return refuse("unexpected argument \"" + arg + "\"");
        }
        const std::string_view body = std::string_view(arg).substr(1);
        const std::size_t sep = body.find_first_of("=:");
        const std::string_view name = body.substr(0, sep);
        const TSwitchDef *entry = FindSwitch(name, switches);
        if (!entry)
            return refuse("unknown switch \"" + arg + "\"");
        if (entry->Value.empty() && sep != std::string_view::npos)
            return refuse("the switch -" + std::string(entry->Name) + " takes no value");
        if (!entry->Value.empty() && (sep == std::string_view::npos || sep + 1 == body.size()))
            return refuse("the switch -" + std::string(entry->Name) + " needs a value: " +
                          SwitchForm(*entry));
        if (entry->TakesOperands)
            operandsAllowed = true;
    }
    return {};
}

std::string UsageText(std::string_view program, std::string_view summary,
                      std::span<const TSwitchDef> switches) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const TSwitchDef &entry : switches)
        rows.emplace_back(SwitchForm(entry), std::string(entry.Help));
    rows.emplace_back("-help, --help, -h, -?", "show this text and end");
    rows.emplace_back("-version, --version", "show the program and product versions and end");
    std::size_t width = 0;
    for (const auto &row : rows)
        width = std::max(width, row.first.size());
    std::string text = "Usage: " + std::string(program) + " [switch ...]\n";
    if (!summary.empty())
        text += std::string(summary) + "\n";
    text += "Switches (\"-\" or \"/\", any letter case):\n";
    for (const auto &[form, help] : rows)
        text += "  " + form + std::string(width - form.size() + 2, ' ') + help + "\n";
    return text;
}

std::string VersionText(std::string_view program, std::string_view product,
                        const std::string &programPath) {
    const auto marker = ReadVersionMarker(programPath);
    const auto shown = [](const std::string &v) { return v.empty() ? std::string("unknown") : v; };
    return std::string(program) + " " + shown(marker ? marker->FileVersion : "") + "\n" +
           std::string(product) + " " + shown(marker ? marker->ProductVersion : "") + "\n";
}

int AnswerCommandLine(const std::vector<std::string> &args, std::string_view program,
                      std::string_view summary, std::span<const TSwitchDef> switches,
                      std::span<const TForeignOption> foreign) {
    const TCommandLineVerdict verdict = CheckCommandLine(args, switches, foreign);
    switch (verdict.Request) {
    case TCommandLineRequest::clrRun:
        return -1;
    case TCommandLineRequest::clrHelp:
        std::cout << UsageText(program, summary, switches) << std::flush;
        return 0;
    case TCommandLineRequest::clrVersion:
        std::cout << VersionText(program, VarnelProductName, ProgramFilePath()) << std::flush;
        return 0;
    case TCommandLineRequest::clrRefused:
        break;
    }
    std::cerr << program << ": " << verdict.Problem << "\n"
              << UsageText(program, summary, switches) << std::flush;
    return 2;
}
