#include "windows_update/helper_script.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "windows_update/archive_download.h"
#include "windows_update/updater.h"

namespace mirava::windows_update {
namespace {

TEST(HelperScript, IsPlainAsciiWithLineFeeds)
{
    const std::string_view script = APPLY_UPDATE_SCRIPT;
    ASSERT_FALSE(script.empty());
    EXPECT_FALSE(script.starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(script.find('\r'), std::string_view::npos);
    EXPECT_EQ(script.find('\t'), std::string_view::npos);
    for (unsigned char c : script)
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c);
    EXPECT_TRUE(script.ends_with("}\n"));
}

TEST(HelperScript, HoldsEveryParameterLogAndFailureText)
{
    const std::string script(APPLY_UPDATE_SCRIPT);
    const char* texts[] = {
        "[CmdletBinding()]",
        "[int]$ProcessId",
        "[string]$InstallDir",
        "[string]$ArchivePath",
        "[string]$AppExeName",
        "$ErrorActionPreference = 'Stop'",
        "'mirava-windows-update.log'",
        "'mirava-update-' + [System.Guid]::NewGuid().ToString('N')",
        "function Write-UpdateLog",
        "'[' + (Get-Date).ToString('o') + '] ' + $Message",
        "\"Waiting for Mirava process $ProcessId\"",
        "Wait-Process -Id $ProcessId -Timeout 60",
        "Start-Sleep -Milliseconds 600",
        "\"Update archive is missing: $ArchivePath\"",
        "\"Install directory is missing: $InstallDir\"",
        "\"Extracting $ArchivePath\"",
        "\"The update archive does not contain $AppExeName at its root.\"",
        "\"Copying update from $SourceDir to $InstallDir\"",
        "\"Restarting $UpdatedExe\"",
        "$StartInfo.WorkingDirectory = $InstallDir",
        "\"Update complete\"",
        "(\"Update failed: \" + $_.Exception.Message)",
    };
    for (const char* text : texts)
        EXPECT_NE(script.find(text), std::string::npos) << text;
    // The archive check comes before the folder check, both before unpacking.
    EXPECT_LT(script.find("Update archive is missing"), script.find("Install directory is missing"));
    EXPECT_LT(script.find("Install directory is missing"), script.find("Expand-Archive"));
    // One function only.
    EXPECT_EQ(script.find("function ", script.find("function Write-UpdateLog") + 1), std::string::npos);
}

TEST(HelperScript, PathsAreNeverReadAsWildcards)
{
    const std::string script(APPLY_UPDATE_SCRIPT);
    // Every cmdlet that takes a path here gets it as -LiteralPath.
    std::regex path_cmdlet(R"((Test-Path|Get-ChildItem|Expand-Archive|Copy-Item|Remove-Item|Add-Content) (-\w+))");
    int seen = 0;
    for (std::sregex_iterator it(script.begin(), script.end(), path_cmdlet), end; it != end; ++it, ++seen)
        EXPECT_EQ((*it)[2].str(), "-LiteralPath") << (*it)[0].str();
    EXPECT_GE(seen, 9);
    EXPECT_FALSE(std::regex_search(script, std::regex(R"(\s-Path\b)")));
    EXPECT_EQ(script.find("Start-Process"), std::string::npos);
}

TEST(HelperInvocation, ArgumentsInTheirOrder)
{
    auto args = helper_arguments("/d/updates/apply-windows-update.ps1", 4242, "/opt/mirava",
                                 "/d/updates/a [1].zip", "mirava");
    const std::vector<std::string> expected = {
        "-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-File",
        "/d/updates/apply-windows-update.ps1", "-ProcessId", "4242", "-InstallDir", "/opt/mirava",
        "-ArchivePath", "/d/updates/a [1].zip", "-AppExeName", "mirava"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(HELPER_PROGRAM, "powershell.exe");
}

TEST(ArchiveDownload, PartialFileNames)
{
    struct Case {
        std::string_view archive;
        std::string_view partial;
    };
    const Case cases[] = {
        {"/u/a.zip", "/u/a.zip.download"},
        {"/u/A.ZIP", "/u/A.zip.download"},
        {"/u/x.y.Zip", "/u/x.y.zip.download"},
        {"/u/.zip", "/u/.zip.zip.download"},  // a leading dot starts no extension
        {"/u/setup", "/u/setup.zip.download"},
        {"/u/a.b/setup", "/u/a.b/setup.zip.download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        EXPECT_EQ(partial_path_for(std::string(c.archive)).string(), c.partial);
    }
}

TEST(ArchiveDownload, HexDigits)
{
    EXPECT_EQ(to_hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(to_hex_lower(""), "");
}

}  // namespace
}  // namespace mirava::windows_update
