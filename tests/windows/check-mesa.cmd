@echo off
rem Checks that Mesa's WGL, put beside the program, serves it, on Windows as
rem under Wine: the folder FOLDER holds glsharecheck.exe, Mesa's DLLs and
rem served_by.exe, which starts the program as its debugger and names each
rem opengl32.dll that it loads. The program must print its depth line, exit
rem 0, and load the opengl32.dll of FOLDER alone. gl_strings.exe, where the
rem folder has it, then says which OpenGL that is. Prints what they printed,
rem then one line: "check: passed", or what is wrong; exits 0 or 1.
rem
rem   check-mesa.cmd FOLDER
setlocal
if "%~1"=="" (
  echo usage: check-mesa.cmd FOLDER
  exit /b 2
)
set "folder=%~f1"
set "printed=%TEMP%\glsharecheck-served.txt"
"%folder%\served_by.exe" "%folder%\glsharecheck.exe" > "%printed%"
set code=%errorlevel%
type "%printed%"
set served=
set others=0
for /f "usebackq tokens=1,*" %%a in ("%printed%") do if "%%a"=="opengl32.dll:" call :served "%%b"
set depth=
for /f "usebackq tokens=1-7" %%a in ("%printed%") do if "%%a %%b %%c %%d %%e %%f"=="WinMain - ModelView stack depth is" set "depth=%%g"
del "%printed%"
if exist "%folder%\gl_strings.exe" "%folder%\gl_strings.exe"
if not "%code%"=="0" (
  echo check: glsharecheck.exe exited with %code%, not 0
  exit /b 1
)
if not defined depth (
  echo check: glsharecheck.exe did not print the depth line
  exit /b 1
)
if not defined served (
  echo check: no opengl32.dll was loaded
  exit /b 1
)
if /i not "%served%"=="%folder%\opengl32.dll" (
  echo check: opengl32.dll came from %served%, not from %folder%
  exit /b 1
)
if not "%others%"=="0" (
  echo check: another opengl32.dll was loaded too
  exit /b 1
)
echo check: passed
exit /b 0

rem Notes an opengl32.dll that was loaded, and counts those after the first.
:served
if defined served set /a others+=1
set "served=%~1"
exit /b 0
