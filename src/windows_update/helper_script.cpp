#include "windows_update/helper_script.h"

namespace mirava::windows_update {

// Paths go through -LiteralPath or .NET calls: a folder or user name with
// "[" or "]" would otherwise be read as a wildcard pattern.
const std::string_view APPLY_UPDATE_SCRIPT = R"ps1([CmdletBinding()]
param(
    [Parameter(Mandatory = $true)]
    [int]$ProcessId,

    [Parameter(Mandatory = $true)]
    [string]$InstallDir,

    [Parameter(Mandatory = $true)]
    [string]$ArchivePath,

    [Parameter(Mandatory = $true)]
    [string]$AppExeName
)

$ErrorActionPreference = 'Stop'
$TempDir = [System.IO.Path]::GetTempPath()
$LogPath = Join-Path $TempDir 'mirava-windows-update.log'
$StagingDir = Join-Path $TempDir ('mirava-update-' + [System.Guid]::NewGuid().ToString('N'))

function Write-UpdateLog {
    param([string]$Message)
    $line = '[' + (Get-Date).ToString('o') + '] ' + $Message
    Add-Content -LiteralPath $LogPath -Value $line
}

try {
    Write-UpdateLog "Waiting for Mirava process $ProcessId"
    try {
        Wait-Process -Id $ProcessId -Timeout 60 -ErrorAction Stop
    } catch {
        # Already gone, or still running after 60 seconds: go on either way.
    }
    Start-Sleep -Milliseconds 600

    if (-not (Test-Path -LiteralPath $ArchivePath -PathType Leaf)) {
        throw "Update archive is missing: $ArchivePath"
    }
    if (-not (Test-Path -LiteralPath $InstallDir -PathType Container)) {
        throw "Install directory is missing: $InstallDir"
    }

    [System.IO.Directory]::CreateDirectory($StagingDir) | Out-Null
    Write-UpdateLog "Extracting $ArchivePath"
    Expand-Archive -LiteralPath $ArchivePath -DestinationPath $StagingDir -Force

    $SourceDir = $StagingDir
    $DirectExe = Join-Path $StagingDir $AppExeName
    if (-not (Test-Path -LiteralPath $DirectExe -PathType Leaf)) {
        $Directories = @(Get-ChildItem -LiteralPath $StagingDir -Directory)
        if ($Directories.Count -eq 1) {
            $NestedExe = Join-Path $Directories[0].FullName $AppExeName
            if (Test-Path -LiteralPath $NestedExe -PathType Leaf) {
                $SourceDir = $Directories[0].FullName
            }
        }
    }
    if (-not (Test-Path -LiteralPath (Join-Path $SourceDir $AppExeName) -PathType Leaf)) {
        throw "The update archive does not contain $AppExeName at its root."
    }

    Write-UpdateLog "Copying update from $SourceDir to $InstallDir"
    Get-ChildItem -LiteralPath $SourceDir -Force | ForEach-Object {
        Copy-Item -LiteralPath $_.FullName -Destination $InstallDir -Recurse -Force
    }

    $UpdatedExe = Join-Path $InstallDir $AppExeName
    Write-UpdateLog "Restarting $UpdatedExe"
    $StartInfo = New-Object System.Diagnostics.ProcessStartInfo
    $StartInfo.FileName = $UpdatedExe
    $StartInfo.WorkingDirectory = $InstallDir
    $StartInfo.UseShellExecute = $true
    [System.Diagnostics.Process]::Start($StartInfo) | Out-Null

    try {
        Remove-Item -LiteralPath $StagingDir -Recurse -Force -ErrorAction Stop
    } catch {
        # A staging folder left behind harms nothing.
    }
    Write-UpdateLog "Update complete"
} catch {
    Write-UpdateLog ("Update failed: " + $_.Exception.Message)
    throw
}
)ps1";

}  // namespace mirava::windows_update
