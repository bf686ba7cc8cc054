// The installer script that runs in the elevated PowerShell. It keeps the
// error preference at Continue, so that a complaint a command survives does
// not end the run, and asks every step for -ErrorAction Stop, so that a step
// that fails jumps to the one catch that writes "FAILED: " with the error's
// text and skips the rest. The archive is opened only after its SHA-256
// digest matched the one built into this program: a download that was
// tampered with, or that the vendor replaced, is never unpacked or run.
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
      "try {",
      "  $zip = Join-Path $work 'vbcable.zip'",
      "  [Net.ServicePointManager]::SecurityProtocol = "
      "[Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12",
      "  Invoke-WebRequest -Uri $packUrl -OutFile $zip -UseBasicParsing -ErrorAction Stop",
      "  Write-Log 'downloaded'",
      "  $actual = (Get-FileHash -LiteralPath $zip -Algorithm SHA256 -ErrorAction Stop).Hash",
      "  if ($actual -ine $packSha256) {",
      "    throw ('the archive''s SHA-256 digest is ' + $actual + ', expected ' + $packSha256)",
      "  }",
      "  $dest = Join-Path $work 'vbcable'",
      "  Expand-Archive -LiteralPath $zip -DestinationPath $dest -Force -ErrorAction Stop",
      "  Write-Log 'extracted'",
      "  Start-Process -FilePath (Join-Path $dest 'VBCABLE_Setup_x64.exe') "
      "-WorkingDirectory $dest -Wait -ErrorAction Stop",
      "  Write-Log 'installer finished'",
      "} catch {",
      "  Write-Log ('FAILED: ' + $_.Exception.Message)",
      "}",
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
