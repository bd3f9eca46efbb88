<#
.SYNOPSIS
  Registers (or unregisters) vornik.dll as a credential provider; the provider filter only
  with -Filter.
.EXAMPLE
  .\vornik-register.ps1 -Dll .\vornik.dll            # copy to System32, register the provider
  .\vornik-register.ps1 -Dll .\vornik.dll -Filter    # ... and the filter
  .\vornik-register.ps1 -Unregister                  # remove provider, filter and class
.NOTES
  Run as an administrator in a 64-bit PowerShell. -ComputerName works on another machine's
  registry through the Remote Registry service (for recovery, see the README).
#>
[CmdletBinding(SupportsShouldProcess)]
param(
  [string]$Dll,
  [switch]$Filter,
  [switch]$Unregister,
  [string]$ComputerName
)
$ErrorActionPreference = 'Stop'
$clsid = '{75A22DF0-B81D-46ED-B119-CD30507BD615}'
$auth = 'SOFTWARE\Microsoft\Windows\CurrentVersion\Authentication'
$keys = @{
  Class    = "SOFTWARE\Classes\CLSID\$clsid"
  Provider = "$auth\Credential Providers\$clsid"
  Filter   = "$auth\Credential Provider Filters\$clsid"
}

if ($ComputerName) {
  $hklm = [Microsoft.Win32.RegistryKey]::OpenRemoteBaseKey('LocalMachine', $ComputerName,
    [Microsoft.Win32.RegistryView]::Registry64)
} else {
  $hklm = [Microsoft.Win32.RegistryKey]::OpenBaseKey('LocalMachine',
    [Microsoft.Win32.RegistryView]::Registry64)
}

function Set-Default([string]$path, [string]$value) {
  $k = $hklm.CreateSubKey($path)
  try { $k.SetValue('', $value, [Microsoft.Win32.RegistryValueKind]::String) } finally { $k.Close() }
}

if ($Unregister) {
  foreach ($path in @($keys.Filter, $keys.Provider, $keys.Class)) {
    if ($PSCmdlet.ShouldProcess("HKLM\$path", 'delete')) { $hklm.DeleteSubKeyTree($path, $false) }
  }
  Write-Output 'vornik: provider, filter and class registration removed'
  return
}

if ($Dll) {
  if ($ComputerName) { throw '-Dll copies to this machine only; copy vornik.dll by hand first' }
  $target = Join-Path $env:SystemRoot 'System32\vornik.dll'
  if ($PSCmdlet.ShouldProcess($target, 'copy')) { Copy-Item -LiteralPath $Dll -Destination $target -Force }
}
if ($PSCmdlet.ShouldProcess("HKLM\$($keys.Class)", 'register')) {
  Set-Default $keys.Class 'vornik'
  $k = $hklm.CreateSubKey("$($keys.Class)\InprocServer32")
  try {
    $k.SetValue('', 'vornik.dll', [Microsoft.Win32.RegistryValueKind]::String)
    $k.SetValue('ThreadingModel', 'Apartment', [Microsoft.Win32.RegistryValueKind]::String)
  } finally { $k.Close() }
  Set-Default $keys.Provider 'vornik'
}
if ($Filter) {
  if ($PSCmdlet.ShouldProcess("HKLM\$($keys.Filter)", 'register')) { Set-Default $keys.Filter 'vornik' }
} elseif ($hklm.OpenSubKey($keys.Filter)) {
  Write-Warning 'the provider filter stays registered (remove it with -Unregister, then register again)'
}
Write-Output ("vornik: provider registered" + $(if ($Filter) { ', filter registered' } else { '' }))
