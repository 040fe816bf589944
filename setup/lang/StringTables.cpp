// The string tables of Install and the Cleaner.
#include "SetupLanguage.h"

namespace {

const STRING_ENTRY kInstallEnglish[] = {
    {113, u"Installation finished"},
    {115, u"If you you want to use the Korvel software with your already installed CAPI, please install the CAPI "
          u"Support for Korvel software."},
    {116, u"Press \"Abort\" to exit this setup program.\nPress \"Continue\" to install the CAPI support for Korvel "
          u"software."},
    {117, u"The Korvel CAPI-support will be installed."},
    {118, u"install CAPI support for Korvl of programs ..."},
    {135, u"The program cannot be executed."},
    {136, u"Restart the program with administrator access rights."},
    {1007, u"install \"Korvel CoNDIS WAN driver\"..."},
    {1030, u"Welcome to the  Korvel installation program."},
    {1031, u"The \"Korvel CAPI 2.0 Driver\" will be installed with this setup."},
    {1032, u"If an ISDN-Karte is installed in your computer, this setup program will install the CAPI-support for "
           u"Korvel software.\nPlease close all running applications before starting the setup program."},
    {1033, u"\nClick on \"Cancel\" to terminate the setup. Please close all running programs. Select \"Continue\" to "
           u"continue the setup."},
    {1034, u"The source files for the installation has not be found.\n\nThe installation will not run."},
    {1040, u"Click on \"Cancel\" to terminate the setup. Click on \"Next\" to continue the setup."},
    {1043, u"Important advice"},
    {1044, u"Installation"},
    {1045, u"The program parameters are wrong or missing.\nThe program will be terminated!"},
    {1046, u"Error"},
    {1061, u"Click on \"Finish\" to terminate the setup."},
    {1062, u"Click on \"Cancel\" to terminate the setup."},
    {1065, u"\"Do you want to completely remove the selected application and all of its components? (Korvel CAPI 2.0 "
           u"driver)\""},
    {1080, u"If an ISDN-card is installed in your computer, this setup program will install the CAPI-support for "
           u"Korvel software."},
    {1082, u"To activate the changes, please restart the computer after the installation."},
    {1083, u"The \"Korvel CAPI 2.0 and Korvel CoNDIS-WAN driver\" will be installed on your PC."},
    {1087, u"An \"Korvel CAPI 2.0 driver\" installation was found on your PC.\nThe  \"Korvel CAPI 2.0 driver\" can be "
           u"removed using the Control panel."},
    {1088, u"The installation was not successful.\nCheck whether all necessary installation files are available."},
    {1089, u"The driver has been removed successfully from your  PC.\nTo activate the changes\nthe computer will "
           u"restart now."},
    {1090, u"The driver has been removed from your PC successfully."},
    {1091, u"No or old USB drivers have been found on your PC. Remove the old USB drivers with the "
           u"\"USB-Deinstallations-Tool\" (Cleaner.exe) and install the new USB drivers of the Zenta CD."},
    {1093, u"The \"Korvel CAPI 2.0 driver\" will be installed on your PC."},
    {1096, u"A recent \"Korvel CAPI 2.0 driver\" installation was found on your PC.\nThe  \"Korvel CAPI 2.0 driver\" "
           u"can be de-installed via \"Settings->Control panel->Programs and Functions\"."},
    {1101, u"German"},
    {1102, u"English"},
    {1105, u"Select the language for this installation from the choices below."},
    {1106, u"&Next >"},
    {1107, u"< &Back"},
    {1108, u"&Finish"},
    {1109, u"Cancel"},
    {1110, u"OK"},
    {1111, u"Korvel CAPI 2.0 driver"},
    {1112, u"Attention!"},
    {1113, u"Korvel Tesselo"},
    {1114, u"Are you sure you want to cancel the setup?"},
    {1115, u"Exit Setup"},
    {1119, u"An unknown CAPI driver was found! You must uninstall this CAPI driver befor you can install the\"Korvel "
           u"CAPI 2.0 driver\" . The program will be terminated!"},
    {1121, u"Choose Setup Language"},
    {1127, u"Please Press \"\"Continue Installation\"\" in the now following dialogwindow 'Hardwareinstallation' "
           u"(Windows-Logo-Test)\", to install the CAPI-support for Korvel software."},
    {1132, u"I &do not accept the terms of the license agreement"},
    {1133, u"I &accept the terms of the license agreement"},
    {1134, u"License Agreement"},
    {1135, u"Please read the following license agreement carefully."},
    {1137, u"Yes"},
    {1138, u"No"},
    {1204, u"Yes, I want to restart my computer now"},
    {1205, u"No, I will restart my computer later"},
    {1206, u"install \"Korvel CAPI 2.0 driver\"..."},
    {58112, u"The Korvel-CAPI-2.0 driver will be uninstalled..."},
    {58113, u"The CAPI support for Korvel programs is installed on your PC."},
};

const STRING_ENTRY kCleanerEnglish[] = {
    {143, u"Select which Korvel devices and/or drivers you wish to remove from your PC."},
    {144, u"The components selected by you will now be removed from your PC."},
    {1027, u"Welcome to the Korvel USB Cleaner!"},
    {1028, u"This setup will remove all Korvel devices from the Windows Control Panel."},
    {1029, u"It is highly recommended to close all other Window applications before starting the setup."},
    {1030,
     u"Other Korvel devices have been found on the USB port!\nPlease disconnect these devices from the USB port."},
    {1038, u"The set-up cannot be executed."},
    {1039, u"Restart the program with administrator access rights."},
    {1041, u"remove Korvel USB Treiber"},
    {1042, u"remove Korvel USB Devices"},
    {1043, u"remove Korvel LAN Treiber"},
    {1044, u"remove Korvel LAN Devices"},
    {1046, u"\n\nClick on \"Cancel\" to terminate the Cleaner.\nClick on\"Next\" to start the deinstallation."},
    {1048, u"Yes, I want to restart my computer now"},
    {1049, u"No, I will restart my computer later"},
    {1052, u"The Korvel devices and drivers have been deinstalled."},
    {1053, u"Korvel USB Cleaner"},
    {1054, u"\n\n\nClick on \"Finish\" to terminate the Cleaner."},
    {1055, u"No Korvel USB devices have been found in the active profile of the Windows Control Panel!\n\nPlease exit "
           u"from the Korvel Cleaner."},
    {1056, u"German"},
    {1057, u"English"},
    {1058, u"French"},
    {1059, u"Spanish"},
    {1060, u"Select the language for this installation from the choices below."},
    {1061, u"\n\n\nClick on \"Cancel\" to terminate the Cleaner."},
    {1062,
     u"The Korvel devices and drivers have been deinstalled.\n\nPlease restart the computer to activate the changes."},
    {1063, u"\nClick on \"Cancel\" to terminate the Cleaner."},
    {1064, u"wait"},
    {1065, u"seconds"},
    {1101, u"&Next >"},
    {1102, u"< &Back"},
    {1103, u"&Finish"},
    {1114, u"Cancel"},
    {1116, u"OK"},
    {1118, u"Korvel Tesselo"},
    {1119, u"Attention!"},
    {1120, u"remove this driver"},
    {1122, u"Czech"},
    {1123, u"Choose Setup Language"},
    {1125, u"Greek"},
    {1126, u"italien"},
};

// German texts of the language dialogs, so that a German system shows its language choice in German.
const STRING_ENTRY kInstallGerman[] = {
    {1101, u"Deutsch"},
    {1102, u"Englisch"},
    {1105, u"Wählen Sie aus der folgenden Liste die Sprache für diese Installation."},
    {1109, u"Abbrechen"},
    {1110, u"OK"},
    {1121, u"Setup-Sprache wählen"},
};

const STRING_ENTRY kCleanerGerman[] = {
    {142,
     u"Es wurden noch Korvel-USB-Geräte an der USB-Schnittstelle gefunden!\nTreiber und Geräte wurden nicht entfernt."},
    {1056, u"Deutsch"},
    {1057, u"Englisch"},
    {1058, u"Französisch"},
    {1059, u"Spanisch"},
    {1060, u"Wählen Sie aus der folgenden Liste die Sprache für diese Installation."},
    {1114, u"Abbrechen"},
    {1116, u"OK"},
    {1122, u"Tschechisch"},
    {1123, u"Setup-Sprache wählen"},
    {1125, u"Griechisch"},
    {1126, u"Italienisch"},
};

template <size_t N>
constexpr LANGUAGE_STRINGS Strings(LANGID language, const STRING_ENTRY (&strings)[N])
{
  return {language, strings, N};
}

const LANGUAGE_STRINGS kInstallLanguages[] = {Strings(kLangEnglish, kInstallEnglish),
                                              Strings(kLangGerman, kInstallGerman)};
const LANGUAGE_STRINGS kCleanerLanguages[] = {Strings(kLangEnglish, kCleanerEnglish),
                                              Strings(kLangGerman, kCleanerGerman)};

} // namespace

const STRING_TABLE g_InstallStrings = {kInstallLanguages, sizeof(kInstallLanguages) / sizeof(kInstallLanguages[0])};
const STRING_TABLE g_CleanerStrings = {kCleanerLanguages, sizeof(kCleanerLanguages) / sizeof(kCleanerLanguages[0])};
