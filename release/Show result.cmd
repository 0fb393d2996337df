@echo off
rem Runs glsharecheck.exe from this folder and shows what it printed. A batch
rem file waits for the program, which a prompt would not; the output goes
rem through a file in the temporary folder.
setlocal
set "result=%TEMP%\glsharecheck-result.txt"
"%~dp0glsharecheck.exe" > "%result%"
type "%result%"
for %%F in ("%result%") do if %%~zF==0 echo No output: a step before the question failed; see README.txt.
del "%result%"
echo.
pause
exit /b 0
