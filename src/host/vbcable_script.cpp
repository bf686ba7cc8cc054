// The installer script that runs in the elevated PowerShell. It keeps the
// error preference at Continue, so that a complaint a command survives does
// not end the run, and asks every step for -ErrorAction Stop, so that a step
// that fails jumps to the one catch that writes "FAILED: " with the error's
// text and skips the rest.
//
// Approving the prompt gives this script administrator rights, so nothing
// it runs or unpacks may lie where the user's other programs can write: the
// archive is downloaded into a fresh folder (a random name under the
// system's own Temp folder) whose access list admits administrators and
// the system only, its digest is taken from those very bytes, it is unpacked
// into an empty folder beside it and the setup runs from there. The folder
// is removed again when the run ends. Only the log stays in the user's
// working folder, where the user can read it.
//
// The exit code tells the host how it went: 0 once the vendor's setup
// exited 0, 1 after a "FAILED: " line.
#include "host/vbcable_installer.h"

namespace quorvel {

std::string vbcable_script(const VbcableSettings& settings) {
  const char* lines[] = {
      "# quorvel: installs the VB-CABLE virtual audio cable. Written by quorvel on every",
      "# install request; its log is install.log beside it.",
      "$ErrorActionPreference = 'Continue'",
      "$work = Join-Path ([System.IO.Path]::GetTempPath()) 'quorvel'",
      "New-Item -ItemType Directory -Force -Path $work | Out-Null",
      "Set-Location -LiteralPath $work",
      "$log = Join-Path $work 'install.log'",
      "function Write-Log([string]$line) {",
      "  Add-Content -LiteralPath $log -Value $line -Encoding ASCII",
      "}",
      "Set-Content -LiteralPath $log -Encoding ASCII -Value ('=== ' + "
      "(Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' install start (admin) ===')",
      "$result = 1",
      "$stage = $null",
      "try {",
      "  $acl = New-Object System.Security.AccessControl.DirectorySecurity",
      "  $acl.SetAccessRuleProtection($true, $false)",
      "  foreach ($sid in @('S-1-5-32-544', 'S-1-5-18')) {",
      "    $acl.AddAccessRule((New-Object System.Security.AccessControl.FileSystemAccessRule("
      "(New-Object System.Security.Principal.SecurityIdentifier $sid), 'FullControl', "
      "'ContainerInherit, ObjectInherit', 'None', 'Allow')))",
      "  }",
      "  $name = 'quorvel-' + [guid]::NewGuid().ToString('N')",
      "  $stage = Join-Path (Join-Path $env:SystemRoot 'Temp') $name",
      "  if (Test-Path -LiteralPath $stage) {",
      "    $stage = $null",
      "    throw ('the staging folder ' + $name + ' exists already')",
      "  }",
      "  [System.IO.Directory]::CreateDirectory($stage, $acl) | Out-Null",
      "  $zip = Join-Path $stage 'vbcable.zip'",
      "  [Net.ServicePointManager]::SecurityProtocol = "
      "[Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12",
      "  Invoke-WebRequest -Uri $packUrl -OutFile $zip -UseBasicParsing -ErrorAction Stop",
      "  Write-Log 'downloaded'",
      "  $actual = (Get-FileHash -LiteralPath $zip -Algorithm SHA256 -ErrorAction Stop).Hash",
      "  if ($actual -ine $packSha256) {",
      "    throw ('the archive''s SHA-256 digest is ' + $actual + ', expected ' + $packSha256)",
      "  }",
      "  $dest = Join-Path $stage 'vbcable'",
      "  Expand-Archive -LiteralPath $zip -DestinationPath $dest -ErrorAction Stop",
      "  Write-Log 'extracted'",
      "  $setup = Start-Process -FilePath (Join-Path $dest 'VBCABLE_Setup_x64.exe') "
      "-WorkingDirectory $dest -Wait -PassThru -ErrorAction Stop",
      "  if ($setup.ExitCode -ne 0) {",
      "    throw ('the setup program exited with code ' + $setup.ExitCode)",
      "  }",
      "  Write-Log 'installer finished'",
      "  $result = 0",
      "} catch {",
      "  Write-Log ('FAILED: ' + $_.Exception.Message)",
      "} finally {",
      "  if ($stage) { Remove-Item -LiteralPath $stage -Recurse -Force -ErrorAction "
      "SilentlyContinue }",
      "}",
      "exit $result",
  };
  std::string text;
  // The settings come first so that a reader of the script sees them; they
  // are literals, so nothing in them is ever expanded.
  text += "$packUrl = " + powershell_literal(settings.pack_url) + "\r\n";
  text += "$packSha256 = " + powershell_literal(settings.pack_sha256) + "\r\n";
  for (const char* line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

}  // namespace quorvel
