@echo off
rem Checks an unpacked release, on Windows as under Wine: the glsharecheck.exe
rem of the folder FOLDER prints exactly one line, "WinMain - ModelView stack
rem depth is N" with N at least 32, and exits 0; and "Show result.cmd", given a
rem key, shows that line. Prints what the program printed, and, where
rem gl_strings.exe is beside this file, which OpenGL serves a program here;
rem then one line: "check: passed", or what is wrong; exits 0 or 1.
rem
rem   check-release.cmd FOLDER
setlocal
if "%~1"=="" (
  echo usage: check-release.cmd FOLDER
  exit /b 2
)
set "printed=%TEMP%\glsharecheck-check.txt"
"%~1\glsharecheck.exe" > "%printed%"
set code=%errorlevel%
type "%printed%"
if exist "%~dp0gl_strings.exe" "%~dp0gl_strings.exe"
set lines=0
for /f "usebackq delims=" %%L in ("%printed%") do set /a lines+=1
set depth=
for /f "usebackq tokens=1-7" %%a in ("%printed%") do if "%%a %%b %%c %%d %%e %%f"=="WinMain - ModelView stack depth is" set "depth=%%g"
del "%printed%"
if not "%code%"=="0" (
  echo check: glsharecheck.exe exited with %code%, not 0
  exit /b 1
)
if not "%lines%"=="1" (
  echo check: glsharecheck.exe printed %lines% lines, not one
  exit /b 1
)
if not defined depth (
  echo check: glsharecheck.exe did not print the depth line
  exit /b 1
)
set /a number=depth
if %number% LSS 32 (
  echo check: the depth %depth% is below 32, the least that OpenGL allows
  exit /b 1
)
set "shown=%TEMP%\glsharecheck-shown.txt"
echo.| call "%~1\Show result.cmd" > "%shown%"
find "WinMain - ModelView stack depth is %depth%" "%shown%" > nul
set found=%errorlevel%
del "%shown%"
if not "%found%"=="0" (
  echo check: "Show result.cmd" did not show the line
  exit /b 1
)
echo check: passed
exit /b 0
