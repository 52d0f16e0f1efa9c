@echo off
rem The demo's setup step: leaves a note in the installation folder.
echo The setup program of the demo ran.> setup-ran.txt
