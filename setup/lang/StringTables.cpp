// The string tables of Install and the Cleaner. The English texts are the originals, typos included; the other
// languages are translated from them with the same line breaks and quotes, product names as they are.
#include "SetupLanguage.h"

namespace {

// Holds the wording of two programs in seven languages as constant arrays of ID and UTF-16 text.
// Strings() ties an array to its language and row count, two lists gather these records, and
// g_InstallStrings and g_CleanerStrings are what LoadLangString searches. The loader looks for the
// language, then for the ID, and answers 0 with an empty text when either is absent; it does not
// turn to English. An ID must therefore mean the same in all languages of one program, while the
// programs number independently: 1101 is "German" in Install but "&Next >" in the Cleaner.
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
    {1140, u"Not everything could be removed from your PC. The log file kvCapi.log in the Windows Temp folder lists "
           u"what is left."},
    {1204, u"Yes, I want to restart my computer now"},
    {1205, u"No, I will restart my computer later"},
    {1206, u"install \"Korvel CAPI 2.0 driver\"..."},
    {58112, u"The Korvel-CAPI-2.0 driver will be uninstalled..."},
    {58113, u"The CAPI support for Korvel programs is installed on your PC."},
};

// Language.cpp refers to the language names by number: 1056 to 1059, 1122, 1125 and 1126 must stay
// the names of German, English, French, Spanish, Czech, Greek and Italian, or the language dialog
// shows the wrong words. 1061 and 1063 hold the same sentence and differ only in their leading
// line breaks, three against one, which set how far down the text starts; they cannot be merged.
// 1052 and 1062 open alike, but only 1062 asks for a restart. "Treiber" in 1041 and 1043 is German
// for drivers, as opposed to the devices of 1042 and 1044.
const STRING_ENTRY kCleanerEnglish[] = {
    {142, u"Korvel USB devices were still found at the USB port!\nDrivers and devices have not been removed."},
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
    {1128, u"Not all Korvel devices and drivers could be removed. The log file kvUsbCleaner.log in the Windows Temp "
           u"folder lists what is left."},
};

// German has one word, "Weiter", where English has both "Continue" and "Next", so 116, 1033 and
// 1040 all name the caption in 1106. "Abbrechen" in 116, 1033, 1040 and 1062 is 1109, and "Fertig
// stellen" in 1061 is 1108. Whoever changes a caption must change these sentences too; they quote
// it without ampersand and arrow, "&Weiter >" as "Weiter". The English "and" in 1083 stays because
// it stands inside a quoted product name, whereas the quoted path in 1096 is translated because
// the user has to find those words in a German Windows.
const STRING_ENTRY kInstallGerman[] = {
    {113, u"Installation abgeschlossen"},
    {115, u"Wenn Sie die Korvel-Software mit Ihrer bereits installierten CAPI verwenden möchten, installieren Sie "
          u"bitte die CAPI-Unterstützung für Korvel-Software."},
    {116, u"Klicken Sie auf \"Abbrechen\", um dieses Setup-Programm zu beenden.\nKlicken Sie auf \"Weiter\", um die "
          u"CAPI-Unterstützung für Korvel-Software zu installieren."},
    {117, u"Die Korvel-CAPI-Unterstützung wird installiert."},
    {118, u"CAPI-Unterstützung für Korvel-Programme installieren ..."},
    {135, u"Das Programm kann nicht ausgeführt werden."},
    {136, u"Starten Sie das Programm mit Administratorrechten neu."},
    {1007, u"\"Korvel CoNDIS WAN driver\" installieren..."},
    {1030, u"Willkommen beim Korvel-Installationsprogramm."},
    {1031, u"Mit diesem Setup wird der \"Korvel CAPI 2.0 Driver\" installiert."},
    {1032, u"Wenn in Ihrem Computer eine ISDN-Karte installiert ist, installiert dieses Setup-Programm die "
           u"CAPI-Unterstützung für Korvel-Software.\nBitte schließen Sie alle laufenden Anwendungen, bevor Sie das "
           u"Setup-Programm starten."},
    {1033, u"\nKlicken Sie auf \"Abbrechen\", um das Setup zu beenden. Bitte schließen Sie alle laufenden Programme. "
           u"Wählen Sie \"Weiter\", um das Setup fortzusetzen."},
    {1034, u"Die Quelldateien für die Installation wurden nicht gefunden.\n\nDie Installation wird nicht ausgeführt."},
    {1040, u"Klicken Sie auf \"Abbrechen\", um das Setup zu beenden. Klicken Sie auf \"Weiter\", um das Setup "
           u"fortzusetzen."},
    {1043, u"Wichtiger Hinweis"},
    {1044, u"Installation"},
    {1045, u"Die Programmparameter sind falsch oder fehlen.\nDas Programm wird beendet!"},
    {1046, u"Fehler"},
    {1061, u"Klicken Sie auf \"Fertig stellen\", um das Setup zu beenden."},
    {1062, u"Klicken Sie auf \"Abbrechen\", um das Setup zu beenden."},
    {1065, u"\"Möchten Sie die ausgewählte Anwendung und alle ihre Komponenten vollständig entfernen? (Korvel CAPI 2.0 "
           u"driver)\""},
    {1080, u"Wenn in Ihrem Computer eine ISDN-Karte installiert ist, installiert dieses Setup-Programm die "
           u"CAPI-Unterstützung für Korvel-Software."},
    {1082, u"Bitte starten Sie den Computer nach der Installation neu, damit die Änderungen wirksam werden."},
    {1083, u"Der \"Korvel CAPI 2.0 and Korvel CoNDIS-WAN driver\" wird auf Ihrem PC installiert."},
    {1087, u"Auf Ihrem PC wurde eine Installation des \"Korvel CAPI 2.0 driver\" gefunden.\nDer \"Korvel CAPI 2.0 "
           u"driver\" kann über die Systemsteuerung entfernt werden."},
    {1088, u"Die Installation war nicht erfolgreich.\nPrüfen Sie, ob alle nötigen Installationsdateien vorhanden "
           u"sind."},
    {1089, u"Der Treiber wurde erfolgreich von Ihrem PC entfernt.\nDamit die Änderungen wirksam werden,\nwird der "
           u"Computer jetzt neu gestartet."},
    {1090, u"Der Treiber wurde erfolgreich von Ihrem PC entfernt."},
    {1091, u"Auf Ihrem PC wurden keine oder alte USB-Treiber gefunden. Entfernen Sie die alten USB-Treiber mit dem "
           u"\"USB-Deinstallations-Tool\" (Cleaner.exe) und installieren Sie die neuen USB-Treiber von der Zenta-CD."},
    {1093, u"Der \"Korvel CAPI 2.0 driver\" wird auf Ihrem PC installiert."},
    {1096, u"Auf Ihrem PC wurde eine aktuelle Installation des \"Korvel CAPI 2.0 driver\" gefunden.\nDer \"Korvel "
           u"CAPI 2.0 driver\" kann über \"Einstellungen->Systemsteuerung->Programme und Funktionen\" deinstalliert "
           u"werden."},
    {1101, u"Deutsch"},
    {1102, u"Englisch"},
    {1105, u"Wählen Sie aus der folgenden Liste die Sprache für diese Installation."},
    {1106, u"&Weiter >"},
    {1107, u"< &Zurück"},
    {1108, u"&Fertig stellen"},
    {1109, u"Abbrechen"},
    {1110, u"OK"},
    {1111, u"Korvel CAPI 2.0 driver"},
    {1112, u"Achtung!"},
    {1113, u"Korvel Tesselo"},
    {1114, u"Möchten Sie das Setup wirklich abbrechen?"},
    {1115, u"Setup beenden"},
    {1119, u"Es wurde ein unbekannter CAPI-Treiber gefunden! Sie müssen diesen CAPI-Treiber deinstallieren, bevor Sie "
           u"den \"Korvel CAPI 2.0 driver\" installieren können. Das Programm wird beendet!"},
    {1121, u"Setup-Sprache wählen"},
    {1127, u"Bitte klicken Sie im nun folgenden Dialogfenster 'Hardwareinstallation' (Windows-Logo-Test) auf "
           u"\"\"Installation fortsetzen\"\", um die CAPI-Unterstützung für Korvel-Software zu installieren."},
    {1132, u"Ich &lehne die Bedingungen der Lizenzvereinbarung ab"},
    {1133, u"Ich &akzeptiere die Bedingungen der Lizenzvereinbarung"},
    {1134, u"Lizenzvereinbarung"},
    {1135, u"Bitte lesen Sie die folgende Lizenzvereinbarung sorgfältig durch."},
    {1137, u"Ja"},
    {1138, u"Nein"},
    {1140, u"Es konnte nicht alles von Ihrem PC entfernt werden. Die Protokolldatei kvCapi.log im Windows-Ordner Temp "
           u"führt auf, was übrig ist."},
    {1204, u"Ja, ich möchte meinen Computer jetzt neu starten"},
    {1205, u"Nein, ich werde meinen Computer später neu starten"},
    {1206, u"\"Korvel CAPI 2.0 driver\" installieren..."},
    {58112, u"Der Korvel-CAPI-2.0-Treiber wird deinstalliert..."},
    {58113, u"Die CAPI-Unterstützung für Korvel-Programme ist auf Ihrem PC installiert."},
};

// An ampersand makes the next character the access key when the text becomes a control's caption:
// N in 1132 and A in 1133, so the two licence choices can be told apart by key, and S, P and T in
// 1106 to 1108. A visible ampersand would have to be written twice. The space before an
// exclamation mark, as in 1112, is French typography and not a slip. ISDN becomes RNIS in 1032 and
// 1080, while CAPI stays. As in English, 116 uses other button words ("Abandonner", "Continuer")
// than 1040 ("Annuler", "Suivant"), and only the latter are the captions 1109 and 1106.
const STRING_ENTRY kInstallFrench[] = {
    {113, u"Installation terminée"},
    {115, u"Si vous souhaitez utiliser le logiciel Korvel avec votre CAPI déjà installée, veuillez installer la prise "
          u"en charge CAPI pour le logiciel Korvel."},
    {116, u"Cliquez sur \"Abandonner\" pour quitter ce programme d'installation.\nCliquez sur \"Continuer\" pour "
          u"installer la prise en charge CAPI pour le logiciel Korvel."},
    {117, u"La prise en charge CAPI de Korvel va être installée."},
    {118, u"installation de la prise en charge CAPI pour les programmes Korvel ..."},
    {135, u"Le programme ne peut pas être exécuté."},
    {136, u"Redémarrez le programme avec des droits d'administrateur."},
    {1007, u"installation de \"Korvel CoNDIS WAN driver\"..."},
    {1030, u"Bienvenue dans le programme d'installation de Korvel."},
    {1031, u"Ce programme installe le \"Korvel CAPI 2.0 Driver\"."},
    {1032, u"Si une carte RNIS est installée dans votre ordinateur, ce programme installera la prise en charge CAPI "
           u"pour le logiciel Korvel.\nVeuillez fermer toutes les applications en cours avant de lancer le programme "
           u"d'installation."},
    {1033, u"\nCliquez sur \"Annuler\" pour quitter l'installation. Veuillez fermer tous les programmes en cours. "
           u"Choisissez \"Continuer\" pour poursuivre l'installation."},
    {1034, u"Les fichiers source de l'installation sont introuvables.\n\nL'installation ne sera pas effectuée."},
    {1040, u"Cliquez sur \"Annuler\" pour quitter l'installation. Cliquez sur \"Suivant\" pour poursuivre "
           u"l'installation."},
    {1043, u"Remarque importante"},
    {1044, u"Installation"},
    {1045, u"Les paramètres du programme sont incorrects ou manquants.\nLe programme va se terminer !"},
    {1046, u"Erreur"},
    {1061, u"Cliquez sur \"Terminer\" pour quitter l'installation."},
    {1062, u"Cliquez sur \"Annuler\" pour quitter l'installation."},
    {1065, u"\"Voulez-vous supprimer complètement l'application sélectionnée et tous ses composants ? (Korvel CAPI 2.0 "
           u"driver)\""},
    {1080, u"Si une carte RNIS est installée dans votre ordinateur, ce programme installera la prise en charge CAPI "
           u"pour le logiciel Korvel."},
    {1082, u"Pour que les modifications prennent effet, redémarrez l'ordinateur après l'installation."},
    {1083, u"Le \"Korvel CAPI 2.0 and Korvel CoNDIS-WAN driver\" va être installé sur votre PC."},
    {1087, u"Une installation du \"Korvel CAPI 2.0 driver\" a été trouvée sur votre PC.\nLe \"Korvel CAPI 2.0 "
           u"driver\" peut être supprimé depuis le Panneau de configuration."},
    {1088, u"L'installation a échoué.\nVérifiez que tous les fichiers d'installation nécessaires sont disponibles."},
    {1089, u"Le pilote a été supprimé de votre PC.\nPour que les modifications prennent effet,\nl'ordinateur va "
           u"redémarrer maintenant."},
    {1090, u"Le pilote a été supprimé de votre PC."},
    {1091, u"Aucun pilote USB ou d'anciens pilotes USB ont été trouvés sur votre PC. Supprimez les anciens pilotes "
           u"USB avec l'\"USB-Deinstallations-Tool\" (Cleaner.exe) et installez les nouveaux pilotes USB du CD Zenta."},
    {1093, u"Le \"Korvel CAPI 2.0 driver\" va être installé sur votre PC."},
    {1096, u"Une installation récente du \"Korvel CAPI 2.0 driver\" a été trouvée sur votre PC.\nLe \"Korvel CAPI 2.0 "
           u"driver\" peut être désinstallé via \"Paramètres->Panneau de configuration->Programmes et "
           u"fonctionnalités\"."},
    {1101, u"Allemand"},
    {1102, u"Anglais"},
    {1105, u"Sélectionnez dans la liste ci-dessous la langue de cette installation."},
    {1106, u"&Suivant >"},
    {1107, u"< &Précédent"},
    {1108, u"&Terminer"},
    {1109, u"Annuler"},
    {1110, u"OK"},
    {1111, u"Korvel CAPI 2.0 driver"},
    {1112, u"Attention !"},
    {1113, u"Korvel Tesselo"},
    {1114, u"Voulez-vous vraiment annuler l'installation ?"},
    {1115, u"Quitter l'installation"},
    {1119, u"Un pilote CAPI inconnu a été trouvé ! Vous devez désinstaller ce pilote CAPI avant de pouvoir installer "
           u"le \"Korvel CAPI 2.0 driver\". Le programme va se terminer !"},
    {1121, u"Choisir la langue d'installation"},
    {1127, u"Veuillez cliquer sur \"\"Continuer l'installation\"\" dans la fenêtre 'Installation du matériel' "
           u"(test du logo Windows) qui va suivre, afin d'installer la prise en charge CAPI pour le logiciel Korvel."},
    {1132, u"Je &n'accepte pas les termes du contrat de licence"},
    {1133, u"J'&accepte les termes du contrat de licence"},
    {1134, u"Contrat de licence"},
    {1135, u"Veuillez lire attentivement le contrat de licence suivant."},
    {1137, u"Oui"},
    {1138, u"Non"},
    {1140, u"Tout n'a pas pu être supprimé de votre PC. Le fichier journal kvCapi.log dans le dossier Temp de Windows "
           u"indique ce qui reste."},
    {1204, u"Oui, je veux redémarrer mon ordinateur maintenant"},
    {1205, u"Non, je redémarrerai mon ordinateur plus tard"},
    {1206, u"installation du \"Korvel CAPI 2.0 driver\"..."},
    {58112, u"Le pilote Korvel CAPI 2.0 va être désinstallé..."},
    {58113, u"La prise en charge CAPI pour les programmes Korvel est installée sur votre PC."},
};

// Spanish opens questions and exclamations with an inverted mark, which belongs to the sentence
// and not to the whole text: in 1045 it follows the line break, because only the second sentence
// is an exclamation. In 1065 it comes after an escaped quote, since the outer quotes are part of
// the displayed text in English as well. 1110 reads "Aceptar" instead of "OK", so a button must be
// recognised by its control ID and not by its caption. ISDN becomes RDSI in 1032 and 1080. 1089
// keeps its two line breaks and so shows as three lines.
const STRING_ENTRY kInstallSpanish[] = {
    {113, u"Instalación finalizada"},
    {115, u"Si desea utilizar el software de Korvel con la CAPI que ya tiene instalada, instale la compatibilidad "
          u"CAPI para el software de Korvel."},
    {116, u"Pulse \"Anular\" para salir de este programa de instalación.\nPulse \"Continuar\" para instalar la "
          u"compatibilidad CAPI para el software de Korvel."},
    {117, u"Se instalará la compatibilidad CAPI de Korvel."},
    {118, u"instalando la compatibilidad CAPI para los programas de Korvel ..."},
    {135, u"No se puede ejecutar el programa."},
    {136, u"Reinicie el programa con derechos de administrador."},
    {1007, u"instalando \"Korvel CoNDIS WAN driver\"..."},
    {1030, u"Bienvenido al programa de instalación de Korvel."},
    {1031, u"Este programa instalará el \"Korvel CAPI 2.0 Driver\"."},
    {1032, u"Si hay una tarjeta RDSI instalada en su equipo, este programa instalará la compatibilidad CAPI para el "
           u"software de Korvel.\nCierre todas las aplicaciones en ejecución antes de iniciar el programa de "
           u"instalación."},
    {1033, u"\nHaga clic en \"Cancelar\" para salir de la instalación. Cierre todos los programas en ejecución. "
           u"Seleccione \"Continuar\" para seguir con la instalación."},
    {1034, u"No se han encontrado los archivos de origen de la instalación.\n\nLa instalación no se realizará."},
    {1040, u"Haga clic en \"Cancelar\" para salir de la instalación. Haga clic en \"Siguiente\" para seguir con la "
           u"instalación."},
    {1043, u"Aviso importante"},
    {1044, u"Instalación"},
    {1045, u"Los parámetros del programa son incorrectos o faltan.\n¡El programa se cerrará!"},
    {1046, u"Error"},
    {1061, u"Haga clic en \"Finalizar\" para salir de la instalación."},
    {1062, u"Haga clic en \"Cancelar\" para salir de la instalación."},
    {1065, u"\"¿Desea eliminar por completo la aplicación seleccionada y todos sus componentes? (Korvel CAPI 2.0 "
           u"driver)\""},
    {1080, u"Si hay una tarjeta RDSI instalada en su equipo, este programa instalará la compatibilidad CAPI para el "
           u"software de Korvel."},
    {1082, u"Para que los cambios surtan efecto, reinicie el equipo después de la instalación."},
    {1083, u"Se instalará el \"Korvel CAPI 2.0 and Korvel CoNDIS-WAN driver\" en su PC."},
    {1087, u"Se ha encontrado una instalación del \"Korvel CAPI 2.0 driver\" en su PC.\nEl \"Korvel CAPI 2.0 driver\" "
           u"puede eliminarse desde el Panel de control."},
    {1088, u"La instalación no se ha completado correctamente.\nCompruebe que estén disponibles todos los archivos de "
           u"instalación necesarios."},
    {1089, u"El controlador se ha eliminado correctamente de su PC.\nPara que los cambios surtan efecto,\nel equipo se "
           u"reiniciará ahora."},
    {1090, u"El controlador se ha eliminado correctamente de su PC."},
    {1091, u"No se han encontrado controladores USB, o solo antiguos, en su PC. Elimine los controladores USB "
           u"antiguos con la \"USB-Deinstallations-Tool\" (Cleaner.exe) e instale los nuevos controladores USB del CD "
           u"de Zenta."},
    {1093, u"Se instalará el \"Korvel CAPI 2.0 driver\" en su PC."},
    {1096, u"Se ha encontrado una instalación reciente del \"Korvel CAPI 2.0 driver\" en su PC.\nEl \"Korvel CAPI 2.0 "
           u"driver\" puede desinstalarse en \"Configuración->Panel de control->Programas y características\"."},
    {1101, u"Alemán"},
    {1102, u"Inglés"},
    {1105, u"Seleccione en la lista siguiente el idioma de esta instalación."},
    {1106, u"&Siguiente >"},
    {1107, u"< &Atrás"},
    {1108, u"&Finalizar"},
    {1109, u"Cancelar"},
    {1110, u"Aceptar"},
    {1111, u"Korvel CAPI 2.0 driver"},
    {1112, u"¡Atención!"},
    {1113, u"Korvel Tesselo"},
    {1114, u"¿Seguro que desea cancelar la instalación?"},
    {1115, u"Salir de la instalación"},
    {1119, u"¡Se ha encontrado un controlador CAPI desconocido! Debe desinstalar este controlador CAPI antes de poder "
           u"instalar el \"Korvel CAPI 2.0 driver\". ¡El programa se cerrará!"},
    {1121, u"Elegir el idioma de instalación"},
    {1127, u"Pulse \"\"Continuar la instalación\"\" en la ventana 'Instalación de hardware' (prueba del logotipo de "
           u"Windows) que aparecerá a continuación para instalar la compatibilidad CAPI para el software de Korvel."},
    {1132, u"&No acepto los términos del contrato de licencia"},
    {1133, u"&Acepto los términos del contrato de licencia"},
    {1134, u"Contrato de licencia"},
    {1135, u"Lea atentamente el siguiente contrato de licencia."},
    {1137, u"Sí"},
    {1138, u"No"},
    {1140, u"No se ha podido eliminar todo de su PC. El archivo de registro kvCapi.log de la carpeta Temp de Windows "
           u"indica lo que queda."},
    {1204, u"Sí, deseo reiniciar el equipo ahora"},
    {1205, u"No, reiniciaré el equipo más tarde"},
    {1206, u"instalando \"Korvel CAPI 2.0 driver\"..."},
    {58112, u"Se está desinstalando el controlador Korvel CAPI 2.0..."},
    {58113, u"La compatibilidad CAPI para los programas de Korvel está instalada en su PC."},
};

// Long texts are split into neighbouring literals, which the compiler joins with nothing in
// between, so the space between two words must stand inside one of the pieces. In 115 the first
// piece ends in "per " and the second starts with "il software"; without that last space the user
// would read "peril software". A line break on the screen comes only from \n, not from the split
// in the source, so pieces may be cut anew at any word. "Annulla" in 1033, 1040 and 1062 is the
// caption 1109, "Avanti" in 1040 is 1106 and "Fine" in 1061 is 1108.
const STRING_ENTRY kInstallItalian[] = {
    {113, u"Installazione completata"},
    {115, u"Se si desidera utilizzare il software Korvel con la CAPI già installata, installare il supporto CAPI per "
          u"il software Korvel."},
    {116, u"Premere \"Interrompi\" per uscire da questo programma di installazione.\nPremere \"Continua\" per "
          u"installare il supporto CAPI per il software Korvel."},
    {117, u"Verrà installato il supporto CAPI di Korvel."},
    {118, u"installazione del supporto CAPI per i programmi Korvel ..."},
    {135, u"Impossibile eseguire il programma."},
    {136, u"Riavviare il programma con i diritti di amministratore."},
    {1007, u"installazione di \"Korvel CoNDIS WAN driver\"..."},
    {1030, u"Benvenuti nel programma di installazione di Korvel."},
    {1031, u"Questo programma installa il \"Korvel CAPI 2.0 Driver\"."},
    {1032, u"Se nel computer è installata una scheda ISDN, questo programma installerà il supporto CAPI per il "
           u"software Korvel.\nChiudere tutte le applicazioni in esecuzione prima di avviare il programma di "
           u"installazione."},
    {1033, u"\nFare clic su \"Annulla\" per uscire dall'installazione. Chiudere tutti i programmi in esecuzione. "
           u"Scegliere \"Continua\" per proseguire l'installazione."},
    {1034, u"I file di origine dell'installazione non sono stati trovati.\n\nL'installazione non verrà eseguita."},
    {1040, u"Fare clic su \"Annulla\" per uscire dall'installazione. Fare clic su \"Avanti\" per proseguire "
           u"l'installazione."},
    {1043, u"Avviso importante"},
    {1044, u"Installazione"},
    {1045, u"I parametri del programma sono errati o mancanti.\nIl programma verrà chiuso!"},
    {1046, u"Errore"},
    {1061, u"Fare clic su \"Fine\" per uscire dall'installazione."},
    {1062, u"Fare clic su \"Annulla\" per uscire dall'installazione."},
    {1065, u"\"Rimuovere completamente l'applicazione selezionata e tutti i suoi componenti? (Korvel CAPI 2.0 "
           u"driver)\""},
    {1080, u"Se nel computer è installata una scheda ISDN, questo programma installerà il supporto CAPI per il "
           u"software Korvel."},
    {1082, u"Per rendere effettive le modifiche, riavviare il computer dopo l'installazione."},
    {1083, u"Il \"Korvel CAPI 2.0 and Korvel CoNDIS-WAN driver\" verrà installato sul PC."},
    {1087, u"Sul PC è stata trovata un'installazione del \"Korvel CAPI 2.0 driver\".\nIl \"Korvel CAPI 2.0 driver\" "
           u"può essere rimosso dal Pannello di controllo."},
    {1088, u"L'installazione non è riuscita.\nVerificare che tutti i file di installazione necessari siano "
           u"disponibili."},
    {1089, u"Il driver è stato rimosso correttamente dal PC.\nPer rendere effettive le modifiche\nil computer verrà "
           u"riavviato ora."},
    {1090, u"Il driver è stato rimosso correttamente dal PC."},
    {1091, u"Sul PC non sono stati trovati driver USB oppure sono stati trovati driver USB vecchi. Rimuovere i vecchi "
           u"driver USB con lo \"USB-Deinstallations-Tool\" (Cleaner.exe) e installare i nuovi driver USB del CD "
           u"Zenta."},
    {1093, u"Il \"Korvel CAPI 2.0 driver\" verrà installato sul PC."},
    {1096, u"Sul PC è stata trovata un'installazione recente del \"Korvel CAPI 2.0 driver\".\nIl \"Korvel CAPI 2.0 "
           u"driver\" può essere disinstallato da \"Impostazioni->Pannello di controllo->Programmi e funzionalità\"."},
    {1101, u"Tedesco"},
    {1102, u"Inglese"},
    {1105, u"Selezionare dall'elenco seguente la lingua di questa installazione."},
    {1106, u"&Avanti >"},
    {1107, u"< &Indietro"},
    {1108, u"&Fine"},
    {1109, u"Annulla"},
    {1110, u"OK"},
    {1111, u"Korvel CAPI 2.0 driver"},
    {1112, u"Attenzione!"},
    {1113, u"Korvel Tesselo"},
    {1114, u"Annullare l'installazione?"},
    {1115, u"Esci dall'installazione"},
    {1119, u"È stato trovato un driver CAPI sconosciuto! È necessario disinstallare questo driver CAPI prima di poter "
           u"installare il \"Korvel CAPI 2.0 driver\". Il programma verrà chiuso!"},
    {1121, u"Scegliere la lingua di installazione"},
    {1127, u"Premere \"\"Continua installazione\"\" nella finestra di dialogo 'Installazione hardware' che segue (test "
           u"del logo Windows) per installare il supporto CAPI per il software Korvel."},
    {1132, u"&Non accetto i termini del contratto di licenza"},
    {1133, u"&Accetto i termini del contratto di licenza"},
    {1134, u"Contratto di licenza"},
    {1135, u"Leggere attentamente il seguente contratto di licenza."},
    {1137, u"Sì"},
    {1138, u"No"},
    {1140, u"Non è stato possibile rimuovere tutto dal PC. Il file di registro kvCapi.log nella cartella Temp di "
           u"Windows indica ciò che è rimasto."},
    {1204, u"Sì, desidero riavviare il computer adesso"},
    {1205, u"No, riavvierò il computer più tardi"},
    {1206, u"installazione del \"Korvel CAPI 2.0 driver\"..."},
    {58112, u"Disinstallazione del driver Korvel CAPI 2.0 in corso..."},
    {58113, u"Il supporto CAPI per i programmi Korvel è installato sul PC."},
};

// GetLanguageFromCmdLine can be told to leave Czech out, so a command line code may not lead to
// these texts while a Czech install language still maps to them. LoadLangString converts to the
// system's ANSI code page: where that page lacks a letter such as ř or ů, Windows puts a similar
// letter or its default character in its place, and the loader still returns the stored length. In
// 1087 and 1096 the second sentence starts with the quoted product name right after the line
// break, because Czech has no article to put before it.
const STRING_ENTRY kInstallCzech[] = {
    {113, u"Instalace dokončena"},
    {115, u"Chcete-li používat software Korvel s již nainstalovaným rozhraním CAPI, nainstalujte prosím podporu CAPI "
          u"pro software Korvel."},
    {116, u"Klepnutím na \"Přerušit\" ukončíte tento instalační program.\nKlepnutím na \"Pokračovat\" nainstalujete "
          u"podporu CAPI pro software Korvel."},
    {117, u"Bude nainstalována podpora CAPI Korvel."},
    {118, u"instalace podpory CAPI pro programy Korvel ..."},
    {135, u"Program nelze spustit."},
    {136, u"Spusťte program znovu s právy správce."},
    {1007, u"instalace \"Korvel CoNDIS WAN driver\"..."},
    {1030, u"Vítá vás instalační program Korvel."},
    {1031, u"Tento instalační program nainstaluje \"Korvel CAPI 2.0 Driver\"."},
    {1032, u"Je-li v počítači nainstalována karta ISDN, nainstaluje tento instalační program podporu CAPI pro "
           u"software Korvel.\nPřed spuštěním instalačního programu zavřete prosím všechny spuštěné aplikace."},
    {1033, u"\nKlepnutím na \"Storno\" ukončíte instalaci. Zavřete prosím všechny spuštěné programy. Volbou "
           u"\"Pokračovat\" budete v instalaci pokračovat."},
    {1034, u"Zdrojové soubory instalace nebyly nalezeny.\n\nInstalace nebude provedena."},
    {1040, u"Klepnutím na \"Storno\" ukončíte instalaci. Klepnutím na \"Další\" budete v instalaci pokračovat."},
    {1043, u"Důležité upozornění"},
    {1044, u"Instalace"},
    {1045, u"Parametry programu jsou chybné nebo chybí.\nProgram bude ukončen!"},
    {1046, u"Chyba"},
    {1061, u"Klepnutím na \"Dokončit\" ukončíte instalaci."},
    {1062, u"Klepnutím na \"Storno\" ukončíte instalaci."},
    {1065, u"\"Chcete zcela odebrat vybranou aplikaci a všechny její součásti? (Korvel CAPI 2.0 driver)\""},
    {1080, u"Je-li v počítači nainstalována karta ISDN, nainstaluje tento instalační program podporu CAPI pro "
           u"software Korvel."},
    {1082, u"Aby se změny projevily, restartujte prosím po instalaci počítač."},
    {1083, u"Do počítače bude nainstalován \"Korvel CAPI 2.0 and Korvel CoNDIS-WAN driver\"."},
    {1087, u"V počítači byla nalezena instalace \"Korvel CAPI 2.0 driver\".\n\"Korvel CAPI 2.0 driver\" lze odebrat "
           u"pomocí Ovládacích panelů."},
    {1088, u"Instalace nebyla úspěšná.\nZkontrolujte, zda jsou k dispozici všechny potřebné instalační soubory."},
    {1089, u"Ovladač byl z počítače úspěšně odebrán.\nAby se změny projevily,\nbude nyní počítač restartován."},
    {1090, u"Ovladač byl z počítače úspěšně odebrán."},
    {1091, u"V počítači nebyly nalezeny žádné nebo jen staré ovladače USB. Odeberte staré ovladače USB nástrojem "
           u"\"USB-Deinstallations-Tool\" (Cleaner.exe) a nainstalujte nové ovladače USB z disku CD Zenta."},
    {1093, u"Do počítače bude nainstalován \"Korvel CAPI 2.0 driver\"."},
    {1096, u"V počítači byla nalezena aktuální instalace \"Korvel CAPI 2.0 driver\".\n\"Korvel CAPI 2.0 driver\" lze "
           u"odinstalovat pomocí \"Nastavení->Ovládací panely->Programy a funkce\"."},
    {1101, u"Němčina"},
    {1102, u"Angličtina"},
    {1105, u"Z následujícího seznamu vyberte jazyk této instalace."},
    {1106, u"&Další >"},
    {1107, u"< &Zpět"},
    {1108, u"&Dokončit"},
    {1109, u"Storno"},
    {1110, u"OK"},
    {1111, u"Korvel CAPI 2.0 driver"},
    {1112, u"Pozor!"},
    {1113, u"Korvel Tesselo"},
    {1114, u"Opravdu chcete instalaci zrušit?"},
    {1115, u"Ukončit instalaci"},
    {1119, u"Byl nalezen neznámý ovladač CAPI! Před instalací \"Korvel CAPI 2.0 driver\" musíte tento ovladač CAPI "
           u"odinstalovat. Program bude ukončen!"},
    {1121, u"Zvolte jazyk instalace"},
    {1127, u"V následujícím dialogovém okně 'Instalace hardwaru' (test loga Windows) klepněte prosím na "
           u"\"\"Pokračovat v instalaci\"\", aby se nainstalovala podpora CAPI pro software Korvel."},
    {1132, u"&Nepřijímám podmínky licenční smlouvy"},
    {1133, u"&Přijímám podmínky licenční smlouvy"},
    {1134, u"Licenční smlouva"},
    {1135, u"Přečtěte si prosím pozorně následující licenční smlouvu."},
    {1137, u"Ano"},
    {1138, u"Ne"},
    {1140, u"Z počítače se nepodařilo odebrat vše. Soubor protokolu kvCapi.log ve složce Temp systému Windows uvádí, "
           u"co zbývá."},
    {1204, u"Ano, chci nyní restartovat počítač"},
    {1205, u"Ne, restartuji počítač později"},
    {1206, u"instalace \"Korvel CAPI 2.0 driver\"..."},
    {58112, u"Ovladač Korvel CAPI 2.0 se odinstalovává..."},
    {58113, u"Podpora CAPI pro programy Korvel je v počítači nainstalována."},
};

// Install 118 has no Greek text.
const STRING_ENTRY kInstallGreek[] = {
    {113, u"Η εγκατάσταση ολοκληρώθηκε"},
    {115, u"Αν θέλετε να χρησιμοποιήσετε το λογισμικό της Korvel με το ήδη εγκατεστημένο CAPI, εγκαταστήστε την "
          u"υποστήριξη CAPI για το λογισμικό της Korvel."},
    {116, u"Πατήστε \"Διακοπή\" για έξοδο από αυτό το πρόγραμμα εγκατάστασης.\nΠατήστε \"Συνέχεια\" για να "
          u"εγκαταστήσετε την υποστήριξη CAPI για το λογισμικό της Korvel."},
    {117, u"Θα εγκατασταθεί η υποστήριξη CAPI της Korvel."},
    {135, u"Δεν είναι δυνατή η εκτέλεση του προγράμματος."},
    {136, u"Επανεκκινήστε το πρόγραμμα με δικαιώματα διαχειριστή."},
    {1007, u"εγκατάσταση \"Korvel CoNDIS WAN driver\"..."},
    {1030, u"Καλώς ορίσατε στο πρόγραμμα εγκατάστασης της Korvel."},
    {1031, u"Με αυτό το πρόγραμμα θα εγκατασταθεί ο \"Korvel CAPI 2.0 Driver\"."},
    {1032, u"Αν στον υπολογιστή σας είναι εγκατεστημένη κάρτα ISDN, αυτό το πρόγραμμα θα εγκαταστήσει την "
           u"υποστήριξη CAPI για το λογισμικό της Korvel.\nΚλείστε όλες τις εφαρμογές που εκτελούνται πριν ξεκινήσετε "
           u"την εγκατάσταση."},
    {1033, u"\nΚάντε κλικ στο \"Άκυρο\" για να τερματίσετε την εγκατάσταση. Κλείστε όλα τα προγράμματα που "
           u"εκτελούνται. Επιλέξτε \"Συνέχεια\" για να συνεχίσετε."},
    {1034, u"Δεν βρέθηκαν τα αρχεία προέλευσης της εγκατάστασης.\n\nΗ εγκατάσταση δεν θα εκτελεστεί."},
    {1040, u"Κάντε κλικ στο \"Άκυρο\" για να τερματίσετε την εγκατάσταση. Κάντε κλικ στο \"Επόμενο\" για να "
           u"συνεχίσετε."},
    {1043, u"Σημαντική υπόδειξη"},
    {1044, u"Εγκατάσταση"},
    {1045, u"Οι παράμετροι του προγράμματος είναι λανθασμένες ή λείπουν.\nΤο πρόγραμμα θα τερματιστεί!"},
    {1046, u"Σφάλμα"},
    {1061, u"Κάντε κλικ στο \"Τέλος\" για να τερματίσετε την εγκατάσταση."},
    {1062, u"Κάντε κλικ στο \"Άκυρο\" για να τερματίσετε την εγκατάσταση."},
    {1065, u"\"Θέλετε να καταργήσετε πλήρως την επιλεγμένη εφαρμογή και όλα τα στοιχεία της; (Korvel CAPI 2.0 "
           u"driver)\""},
    {1080, u"Αν στον υπολογιστή σας είναι εγκατεστημένη κάρτα ISDN, αυτό το πρόγραμμα θα εγκαταστήσει την "
           u"υποστήριξη CAPI για το λογισμικό της Korvel."},
    {1082, u"Για να εφαρμοστούν οι αλλαγές, επανεκκινήστε τον υπολογιστή μετά την εγκατάσταση."},
    {1083, u"Ο \"Korvel CAPI 2.0 and Korvel CoNDIS-WAN driver\" θα εγκατασταθεί στον υπολογιστή σας."},
    {1087, u"Βρέθηκε εγκατάσταση του \"Korvel CAPI 2.0 driver\" στον υπολογιστή σας.\nΟ \"Korvel CAPI 2.0 driver\" "
           u"μπορεί να καταργηθεί από τον Πίνακα Ελέγχου."},
    {1088, u"Η εγκατάσταση δεν ήταν επιτυχής.\nΕλέγξτε αν υπάρχουν όλα τα απαραίτητα αρχεία εγκατάστασης."},
    {1089, u"Το πρόγραμμα οδήγησης καταργήθηκε από τον υπολογιστή σας.\nΓια να εφαρμοστούν οι αλλαγές,\nο "
           u"υπολογιστής θα επανεκκινηθεί τώρα."},
    {1090, u"Το πρόγραμμα οδήγησης καταργήθηκε επιτυχώς από τον υπολογιστή σας."},
    {1091, u"Δεν βρέθηκαν προγράμματα οδήγησης USB ή βρέθηκαν παλιά. Καταργήστε τα παλιά με το "
           u"\"USB-Deinstallations-Tool\" (Cleaner.exe) και εγκαταστήστε τα νέα προγράμματα οδήγησης USB από το CD "
           u"της Zenta."},
    {1093, u"Ο \"Korvel CAPI 2.0 driver\" θα εγκατασταθεί στον υπολογιστή σας."},
    {1096, u"Βρέθηκε πρόσφατη εγκατάσταση του \"Korvel CAPI 2.0 driver\".\nΟ \"Korvel CAPI 2.0 driver\" καταργείται "
           u"από \"Ρυθμίσεις->Πίνακας Ελέγχου->Προγράμματα και δυνατότητες\"."},
    {1101, u"Γερμανικά"},
    {1102, u"Αγγλικά"},
    {1105, u"Επιλέξτε από την παρακάτω λίστα τη γλώσσα αυτής της εγκατάστασης."},
    {1106, u"&Επόμενο >"},
    {1107, u"< &Πίσω"},
    {1108, u"&Τέλος"},
    {1109, u"Άκυρο"},
    {1110, u"OK"},
    {1111, u"Korvel CAPI 2.0 driver"},
    {1112, u"Προσοχή!"},
    {1113, u"Korvel Tesselo"},
    {1114, u"Είστε βέβαιοι ότι θέλετε να ακυρώσετε την εγκατάσταση;"},
    {1115, u"Έξοδος από την εγκατάσταση"},
    {1119, u"Βρέθηκε άγνωστο πρόγραμμα οδήγησης CAPI! Πρέπει να το απεγκαταστήσετε πριν εγκαταστήσετε τον \"Korvel "
           u"CAPI 2.0 driver\". Το πρόγραμμα θα τερματιστεί!"},
    {1121, u"Επιλογή γλώσσας εγκατάστασης"},
    {1127, u"Πατήστε \"\"Συνέχεια εγκατάστασης\"\" στο παράθυρο 'Εγκατάσταση υλικού' (Windows-Logo-Test) που θα "
           u"ακολουθήσει, για να εγκατασταθεί η υποστήριξη CAPI για το λογισμικό της Korvel."},
    {1132, u"&Δεν αποδέχομαι τους όρους της άδειας χρήσης"},
    {1133, u"&Αποδέχομαι τους όρους της άδειας χρήσης"},
    {1134, u"Άδεια χρήσης"},
    {1135, u"Διαβάστε προσεκτικά την παρακάτω άδεια χρήσης."},
    {1137, u"Ναι"},
    {1138, u"Όχι"},
    {1140, u"Δεν ήταν δυνατό να καταργηθούν όλα από τον υπολογιστή σας. Το αρχείο καταγραφής kvCapi.log στον φάκελο "
           u"Temp των Windows αναφέρει τι απομένει."},
    {1204, u"Ναι, θέλω να επανεκκινήσω τον υπολογιστή μου τώρα"},
    {1205, u"Όχι, θα επανεκκινήσω τον υπολογιστή μου αργότερα"},
    {1206, u"εγκατάσταση \"Korvel CAPI 2.0 driver\"..."},
    {58112, u"Το πρόγραμμα οδήγησης Korvel CAPI 2.0 απεγκαθίσταται..."},
    {58113, u"Η υποστήριξη CAPI για τα προγράμματα της Korvel είναι εγκατεστημένη στον υπολογιστή σας."},
};

// Carries the same IDs as the English Cleaner array, so a text added there needs a row here too,
// or German users get an empty text. 1048 and 1049 are word for word Install's 1204 and 1205; a
// new wording belongs in both places. 1128 keeps the log's file name and the folder name Temp
// untranslated, since the user has to find them on the disk, and it names kvUsbCleaner.log where
// Install's 1140 names kvCapi.log. In 1055 the two line breaks end the first piece, so the request
// to quit starts a paragraph of its own.
const STRING_ENTRY kCleanerGerman[] = {
    {142,
     u"Es wurden noch Korvel-USB-Geräte an der USB-Schnittstelle gefunden!\nTreiber und Geräte wurden nicht entfernt."},
    {143, u"Wählen Sie aus, welche Korvel-Geräte und/oder -Treiber von Ihrem PC entfernt werden sollen."},
    {144, u"Die von Ihnen ausgewählten Komponenten werden jetzt von Ihrem PC entfernt."},
    {1027, u"Willkommen beim Korvel USB Cleaner!"},
    {1028, u"Dieses Setup entfernt alle Korvel-Geräte aus der Windows-Systemsteuerung."},
    {1029, u"Es wird dringend empfohlen, vor dem Start des Setups alle anderen Windows-Anwendungen zu schließen."},
    {1030, u"Es wurden weitere Korvel-Geräte am USB-Anschluss gefunden!\nBitte trennen Sie diese Geräte vom "
           u"USB-Anschluss."},
    {1038, u"Das Setup kann nicht ausgeführt werden."},
    {1039, u"Starten Sie das Programm mit Administratorrechten neu."},
    {1041, u"Korvel-USB-Treiber entfernen"},
    {1042, u"Korvel-USB-Geräte entfernen"},
    {1043, u"Korvel-LAN-Treiber entfernen"},
    {1044, u"Korvel-LAN-Geräte entfernen"},
    {1046, u"\n\nKlicken Sie auf \"Abbrechen\", um den Cleaner zu beenden.\nKlicken Sie auf \"Weiter\", um die "
           u"Deinstallation zu starten."},
    {1048, u"Ja, ich möchte meinen Computer jetzt neu starten"},
    {1049, u"Nein, ich werde meinen Computer später neu starten"},
    {1052, u"Die Korvel-Geräte und -Treiber wurden deinstalliert."},
    {1053, u"Korvel USB Cleaner"},
    {1054, u"\n\n\nKlicken Sie auf \"Fertig stellen\", um den Cleaner zu beenden."},
    {1055, u"In der aktiven Konfiguration der Windows-Systemsteuerung wurden keine Korvel-USB-Geräte gefunden!\n\n"
           u"Bitte beenden Sie den Korvel Cleaner."},
    {1056, u"Deutsch"},
    {1057, u"Englisch"},
    {1058, u"Französisch"},
    {1059, u"Spanisch"},
    {1060, u"Wählen Sie aus der folgenden Liste die Sprache für diese Installation."},
    {1061, u"\n\n\nKlicken Sie auf \"Abbrechen\", um den Cleaner zu beenden."},
    {1062, u"Die Korvel-Geräte und -Treiber wurden deinstalliert.\n\nBitte starten Sie den Computer neu, damit die "
           u"Änderungen wirksam werden."},
    {1063, u"\nKlicken Sie auf \"Abbrechen\", um den Cleaner zu beenden."},
    {1064, u"warten"},
    {1065, u"Sekunden"},
    {1101, u"&Weiter >"},
    {1102, u"< &Zurück"},
    {1103, u"&Fertig stellen"},
    {1114, u"Abbrechen"},
    {1116, u"OK"},
    {1118, u"Korvel Tesselo"},
    {1119, u"Achtung!"},
    {1120, u"diesen Treiber entfernen"},
    {1122, u"Tschechisch"},
    {1123, u"Setup-Sprache wählen"},
    {1125, u"Griechisch"},
    {1126, u"Italienisch"},
    {1128, u"Nicht alle Korvel-Geräte und -Treiber konnten entfernt werden. Die Protokolldatei kvUsbCleaner.log im "
           u"Windows-Ordner Temp führt auf, was übrig ist."},
};

// The button captions repeat Install's French ones under other numbers: 1101 is Install's 1106,
// 1102 is 1107, 1103 is 1108, 1114 is 1109 and 1116 is 1110. Copying a sentence between the
// programs is harmless, copying its ID is not. The sentences that quote captions are 1046
// ("Annuler" and "Suivant"), 1054 ("Terminer"), 1061 and 1063 ("Annuler"), and they have to follow
// any change of 1114, 1101 or 1103. Apostrophes stand as they are inside the literals, whereas the
// double quotes around a caption need a backslash.
const STRING_ENTRY kCleanerFrench[] = {
    {142, u"Des périphériques USB Korvel sont encore connectés au port USB !\nLes pilotes et les périphériques n'ont "
          u"pas été supprimés."},
    {143, u"Sélectionnez les périphériques et/ou pilotes Korvel que vous souhaitez supprimer de votre PC."},
    {144, u"Les composants que vous avez sélectionnés vont maintenant être supprimés de votre PC."},
    {1027, u"Bienvenue dans Korvel USB Cleaner !"},
    {1028, u"Ce programme supprime tous les périphériques Korvel du Panneau de configuration de Windows."},
    {1029, u"Il est vivement recommandé de fermer toutes les autres applications Windows avant de lancer le "
           u"programme."},
    {1030, u"D'autres périphériques Korvel ont été trouvés sur le port USB !\nVeuillez déconnecter ces périphériques "
           u"du port USB."},
    {1038, u"Le programme d'installation ne peut pas être exécuté."},
    {1039, u"Redémarrez le programme avec des droits d'administrateur."},
    {1041, u"supprimer les pilotes USB Korvel"},
    {1042, u"supprimer les périphériques USB Korvel"},
    {1043, u"supprimer les pilotes LAN Korvel"},
    {1044, u"supprimer les périphériques LAN Korvel"},
    {1046, u"\n\nCliquez sur \"Annuler\" pour quitter le Cleaner.\nCliquez sur \"Suivant\" pour lancer la "
           u"désinstallation."},
    {1048, u"Oui, je veux redémarrer mon ordinateur maintenant"},
    {1049, u"Non, je redémarrerai mon ordinateur plus tard"},
    {1052, u"Les périphériques et pilotes Korvel ont été désinstallés."},
    {1053, u"Korvel USB Cleaner"},
    {1054, u"\n\n\nCliquez sur \"Terminer\" pour quitter le Cleaner."},
    {1055, u"Aucun périphérique USB Korvel n'a été trouvé dans le profil actif du Panneau de configuration de "
           u"Windows !\n\nVeuillez quitter Korvel Cleaner."},
    {1056, u"Allemand"},
    {1057, u"Anglais"},
    {1058, u"Français"},
    {1059, u"Espagnol"},
    {1060, u"Sélectionnez dans la liste ci-dessous la langue de cette installation."},
    {1061, u"\n\n\nCliquez sur \"Annuler\" pour quitter le Cleaner."},
    {1062, u"Les périphériques et pilotes Korvel ont été désinstallés.\n\nVeuillez redémarrer l'ordinateur pour que "
           u"les modifications prennent effet."},
    {1063, u"\nCliquez sur \"Annuler\" pour quitter le Cleaner."},
    {1064, u"patientez"},
    {1065, u"secondes"},
    {1101, u"&Suivant >"},
    {1102, u"< &Précédent"},
    {1103, u"&Terminer"},
    {1114, u"Annuler"},
    {1116, u"OK"},
    {1118, u"Korvel Tesselo"},
    {1119, u"Attention !"},
    {1120, u"supprimer ce pilote"},
    {1122, u"Tchèque"},
    {1123, u"Choisir la langue d'installation"},
    {1125, u"Grec"},
    {1126, u"Italien"},
    {1128, u"Les périphériques et pilotes Korvel n'ont pas tous pu être supprimés. Le fichier journal "
           u"kvUsbCleaner.log dans le dossier Temp de Windows indique ce qui reste."},
};

// 142 and 1030 both speak of Korvel devices on the USB port but are not interchangeable: 142
// states a result, that drivers and devices were not removed, while 1030 asks the user to unplug
// the devices. The array keeps to one pair of words, "controladores" for drivers and
// "dispositivos" for devices, in 143, 1041 to 1044, 1052, 1062 and 1128; the choices in 1041 to
// 1044 differ in nothing but this word and USB or LAN, so swapping one would offer the wrong
// removal. 1116 reads "Aceptar", as Install's 1110 does.
const STRING_ENTRY kCleanerSpanish[] = {
    {142, u"¡Todavía hay dispositivos USB de Korvel conectados al puerto USB!\nNo se han eliminado los controladores "
          u"ni los dispositivos."},
    {143, u"Seleccione los dispositivos y/o controladores de Korvel que desea eliminar de su PC."},
    {144, u"Los componentes que ha seleccionado se eliminarán ahora de su PC."},
    {1027, u"¡Bienvenido a Korvel USB Cleaner!"},
    {1028, u"Este programa eliminará todos los dispositivos de Korvel del Panel de control de Windows."},
    {1029, u"Se recomienda encarecidamente cerrar todas las demás aplicaciones de Windows antes de iniciar el "
           u"programa."},
    {1030, u"¡Se han encontrado otros dispositivos de Korvel en el puerto USB!\nDesconecte estos dispositivos del "
           u"puerto USB."},
    {1038, u"No se puede ejecutar el programa de instalación."},
    {1039, u"Reinicie el programa con derechos de administrador."},
    {1041, u"eliminar los controladores USB de Korvel"},
    {1042, u"eliminar los dispositivos USB de Korvel"},
    {1043, u"eliminar los controladores LAN de Korvel"},
    {1044, u"eliminar los dispositivos LAN de Korvel"},
    {1046, u"\n\nHaga clic en \"Cancelar\" para salir del Cleaner.\nHaga clic en \"Siguiente\" para iniciar la "
           u"desinstalación."},
    {1048, u"Sí, deseo reiniciar el equipo ahora"},
    {1049, u"No, reiniciaré el equipo más tarde"},
    {1052, u"Se han desinstalado los dispositivos y controladores de Korvel."},
    {1053, u"Korvel USB Cleaner"},
    {1054, u"\n\n\nHaga clic en \"Finalizar\" para salir del Cleaner."},
    {1055, u"¡No se han encontrado dispositivos USB de Korvel en el perfil activo del Panel de control de Windows!\n\n"
           u"Salga de Korvel Cleaner."},
    {1056, u"Alemán"},
    {1057, u"Inglés"},
    {1058, u"Francés"},
    {1059, u"Español"},
    {1060, u"Seleccione en la lista siguiente el idioma de esta instalación."},
    {1061, u"\n\n\nHaga clic en \"Cancelar\" para salir del Cleaner."},
    {1062, u"Se han desinstalado los dispositivos y controladores de Korvel.\n\nReinicie el equipo para que los "
           u"cambios surtan efecto."},
    {1063, u"\nHaga clic en \"Cancelar\" para salir del Cleaner."},
    {1064, u"espere"},
    {1065, u"segundos"},
    {1101, u"&Siguiente >"},
    {1102, u"< &Atrás"},
    {1103, u"&Finalizar"},
    {1114, u"Cancelar"},
    {1116, u"Aceptar"},
    {1118, u"Korvel Tesselo"},
    {1119, u"¡Atención!"},
    {1120, u"eliminar este controlador"},
    {1122, u"Checo"},
    {1123, u"Elegir el idioma de instalación"},
    {1125, u"Griego"},
    {1126, u"Italiano"},
    {1128, u"No se han podido eliminar todos los dispositivos y controladores de Korvel. El archivo de registro "
           u"kvUsbCleaner.log de la carpeta Temp de Windows indica lo que queda."},
};

// The language names are written in the language of the array, not each in its own: German is
// "Tedesco" here and "Deutsch" in the German array. The displayed name therefore cannot tell which
// language was chosen; CleanerDialogLanguage goes by the item data instead, which is the same in
// all languages. With 1056 paired with 0 in kCleanerDialogEntries, "Tedesco" leads to 0 and so to
// kLangGerman. Reordering or rewording names here leaves the choice intact, while giving a name
// another ID does not.
const STRING_ENTRY kCleanerItalian[] = {
    {142, u"Sono ancora collegati dispositivi USB Korvel alla porta USB!\nI driver e i dispositivi non sono stati "
          u"rimossi."},
    {143, u"Selezionare i dispositivi e/o i driver Korvel da rimuovere dal PC."},
    {144, u"I componenti selezionati verranno ora rimossi dal PC."},
    {1027, u"Benvenuti in Korvel USB Cleaner!"},
    {1028, u"Questo programma rimuove tutti i dispositivi Korvel dal Pannello di controllo di Windows."},
    {1029, u"Si consiglia vivamente di chiudere tutte le altre applicazioni Windows prima di avviare il programma."},
    {1030, u"Sono stati trovati altri dispositivi Korvel sulla porta USB!\nScollegare questi dispositivi dalla porta "
           u"USB."},
    {1038, u"Impossibile eseguire il programma di installazione."},
    {1039, u"Riavviare il programma con i diritti di amministratore."},
    {1041, u"rimuovi i driver USB Korvel"},
    {1042, u"rimuovi i dispositivi USB Korvel"},
    {1043, u"rimuovi i driver LAN Korvel"},
    {1044, u"rimuovi i dispositivi LAN Korvel"},
    {1046, u"\n\nFare clic su \"Annulla\" per chiudere il Cleaner.\nFare clic su \"Avanti\" per avviare la "
           u"disinstallazione."},
    {1048, u"Sì, desidero riavviare il computer adesso"},
    {1049, u"No, riavvierò il computer più tardi"},
    {1052, u"I dispositivi e i driver Korvel sono stati disinstallati."},
    {1053, u"Korvel USB Cleaner"},
    {1054, u"\n\n\nFare clic su \"Fine\" per chiudere il Cleaner."},
    {1055, u"Nessun dispositivo USB Korvel trovato nel profilo attivo del Pannello di controllo di Windows!\n\n"
           u"Chiudere Korvel Cleaner."},
    {1056, u"Tedesco"},
    {1057, u"Inglese"},
    {1058, u"Francese"},
    {1059, u"Spagnolo"},
    {1060, u"Selezionare dall'elenco seguente la lingua di questa installazione."},
    {1061, u"\n\n\nFare clic su \"Annulla\" per chiudere il Cleaner."},
    {1062, u"I dispositivi e i driver Korvel sono stati disinstallati.\n\nRiavviare il computer per rendere effettive "
           u"le modifiche."},
    {1063, u"\nFare clic su \"Annulla\" per chiudere il Cleaner."},
    {1064, u"attendere"},
    {1065, u"secondi"},
    {1101, u"&Avanti >"},
    {1102, u"< &Indietro"},
    {1103, u"&Fine"},
    {1114, u"Annulla"},
    {1116, u"OK"},
    {1118, u"Korvel Tesselo"},
    {1119, u"Attenzione!"},
    {1120, u"rimuovi questo driver"},
    {1122, u"Ceco"},
    {1123, u"Scegliere la lingua di installazione"},
    {1125, u"Greco"},
    {1126, u"Italiano"},
    {1128, u"Non è stato possibile rimuovere tutti i dispositivi e i driver Korvel. Il file di registro "
           u"kvUsbCleaner.log nella cartella Temp di Windows indica ciò che è rimasto."},
};

// Lengths are counted in 16-bit units, by which LoadLangString also cuts a text after 255
// characters. An accented letter should be entered as one character and not as a base letter with
// a separate accent: "&Dokončit" in 1103 then counts 9, ampersand included, while a separate
// accent would make it 10 and might not survive the conversion to 8-bit text. The leading line
// breaks count as well, three of them in 1054 and 1061.
const STRING_ENTRY kCleanerCzech[] = {
    {142, u"K portu USB jsou stále připojena zařízení USB Korvel!\nOvladače a zařízení nebyly odebrány."},
    {143, u"Vyberte, která zařízení a/nebo ovladače Korvel chcete z počítače odebrat."},
    {144, u"Vybrané součásti budou nyní z počítače odebrány."},
    {1027, u"Vítá vás Korvel USB Cleaner!"},
    {1028, u"Tento program odebere všechna zařízení Korvel z Ovládacích panelů systému Windows."},
    {1029, u"Před spuštěním programu důrazně doporučujeme zavřít všechny ostatní aplikace systému Windows."},
    {1030, u"Na portu USB byla nalezena další zařízení Korvel!\nOdpojte prosím tato zařízení od portu USB."},
    {1038, u"Instalační program nelze spustit."},
    {1039, u"Spusťte program znovu s právy správce."},
    {1041, u"odebrat ovladače USB Korvel"},
    {1042, u"odebrat zařízení USB Korvel"},
    {1043, u"odebrat ovladače LAN Korvel"},
    {1044, u"odebrat zařízení LAN Korvel"},
    {1046, u"\n\nKlepnutím na \"Storno\" ukončíte Cleaner.\nKlepnutím na \"Další\" spustíte odinstalaci."},
    {1048, u"Ano, chci nyní restartovat počítač"},
    {1049, u"Ne, restartuji počítač později"},
    {1052, u"Zařízení a ovladače Korvel byly odinstalovány."},
    {1053, u"Korvel USB Cleaner"},
    {1054, u"\n\n\nKlepnutím na \"Dokončit\" ukončíte Cleaner."},
    {1055, u"V aktivním profilu Ovládacích panelů systému Windows nebyla nalezena žádná zařízení USB Korvel!\n\n"
           u"Ukončete prosím Korvel Cleaner."},
    {1056, u"Němčina"},
    {1057, u"Angličtina"},
    {1058, u"Francouzština"},
    {1059, u"Španělština"},
    {1060, u"Z následujícího seznamu vyberte jazyk této instalace."},
    {1061, u"\n\n\nKlepnutím na \"Storno\" ukončíte Cleaner."},
    {1062, u"Zařízení a ovladače Korvel byly odinstalovány.\n\nAby se změny projevily, restartujte prosím počítač."},
    {1063, u"\nKlepnutím na \"Storno\" ukončíte Cleaner."},
    {1064, u"čekejte"},
    {1065, u"sekund"},
    {1101, u"&Další >"},
    {1102, u"< &Zpět"},
    {1103, u"&Dokončit"},
    {1114, u"Storno"},
    {1116, u"OK"},
    {1118, u"Korvel Tesselo"},
    {1119, u"Pozor!"},
    {1120, u"odebrat tento ovladač"},
    {1122, u"Čeština"},
    {1123, u"Zvolte jazyk instalace"},
    {1125, u"Řečtina"},
    {1126, u"Italština"},
    {1128, u"Nepodařilo se odebrat všechna zařízení a ovladače Korvel. Soubor protokolu kvUsbCleaner.log ve složce "
           u"Temp systému Windows uvádí, co zbývá."},
};

// Has a text for each ID of the English Cleaner array, which Install's Greek array does not. It is
// reached by an install language with primary code 8 or by item data 5 of the dialog. Product,
// file and folder names stay in Latin letters inside the Greek sentences; Greek capitals that look
// the same are other characters, so a name typed with them would look right yet match no search
// and no file. The captions quoted in 1046, 1054, 1061 and 1063 are 1114 "Άκυρο", 1101 "Επόμενο"
// and 1103 "Τέλος", accents included.
const STRING_ENTRY kCleanerGreek[] = {
    {142, u"Υπάρχουν ακόμη συσκευές USB της Korvel συνδεδεμένες στη θύρα USB!\nΤα προγράμματα οδήγησης και οι "
          u"συσκευές δεν καταργήθηκαν."},
    {143, u"Επιλέξτε ποιες συσκευές και/ή προγράμματα οδήγησης της Korvel θέλετε να καταργήσετε από τον υπολογιστή "
          u"σας."},
    {144, u"Τα στοιχεία που επιλέξατε θα καταργηθούν τώρα από τον υπολογιστή σας."},
    {1027, u"Καλώς ορίσατε στο Korvel USB Cleaner!"},
    {1028, u"Αυτό το πρόγραμμα θα καταργήσει όλες τις συσκευές της Korvel από τον Πίνακα Ελέγχου των Windows."},
    {1029, u"Συνιστάται ανεπιφύλακτα να κλείσετε όλες τις άλλες εφαρμογές των Windows πριν ξεκινήσετε το "
           u"πρόγραμμα."},
    {1030, u"Βρέθηκαν και άλλες συσκευές της Korvel στη θύρα USB!\nΑποσυνδέστε αυτές τις συσκευές από τη θύρα USB."},
    {1038, u"Δεν είναι δυνατή η εκτέλεση του προγράμματος εγκατάστασης."},
    {1039, u"Επανεκκινήστε το πρόγραμμα με δικαιώματα διαχειριστή."},
    {1041, u"κατάργηση προγραμμάτων οδήγησης USB της Korvel"},
    {1042, u"κατάργηση συσκευών USB της Korvel"},
    {1043, u"κατάργηση προγραμμάτων οδήγησης LAN της Korvel"},
    {1044, u"κατάργηση συσκευών LAN της Korvel"},
    {1046, u"\n\nΚάντε κλικ στο \"Άκυρο\" για να τερματίσετε το Cleaner.\nΚάντε κλικ στο \"Επόμενο\" για να "
           u"ξεκινήσει η κατάργηση της εγκατάστασης."},
    {1048, u"Ναι, θέλω να επανεκκινήσω τον υπολογιστή μου τώρα"},
    {1049, u"Όχι, θα επανεκκινήσω τον υπολογιστή μου αργότερα"},
    {1052, u"Οι συσκευές και τα προγράμματα οδήγησης της Korvel καταργήθηκαν."},
    {1053, u"Korvel USB Cleaner"},
    {1054, u"\n\n\nΚάντε κλικ στο \"Τέλος\" για να τερματίσετε το Cleaner."},
    {1055, u"Δεν βρέθηκαν συσκευές USB της Korvel στο ενεργό προφίλ του Πίνακα Ελέγχου των Windows!\n\nΤερματίστε "
           u"το Korvel Cleaner."},
    {1056, u"Γερμανικά"},
    {1057, u"Αγγλικά"},
    {1058, u"Γαλλικά"},
    {1059, u"Ισπανικά"},
    {1060, u"Επιλέξτε από την παρακάτω λίστα τη γλώσσα αυτής της εγκατάστασης."},
    {1061, u"\n\n\nΚάντε κλικ στο \"Άκυρο\" για να τερματίσετε το Cleaner."},
    {1062, u"Οι συσκευές και τα προγράμματα οδήγησης της Korvel καταργήθηκαν.\n\nΕπανεκκινήστε τον υπολογιστή για "
           u"να εφαρμοστούν οι αλλαγές."},
    {1063, u"\nΚάντε κλικ στο \"Άκυρο\" για να τερματίσετε το Cleaner."},
    {1064, u"περιμένετε"},
    {1065, u"δευτερόλεπτα"},
    {1101, u"&Επόμενο >"},
    {1102, u"< &Πίσω"},
    {1103, u"&Τέλος"},
    {1114, u"Άκυρο"},
    {1116, u"OK"},
    {1118, u"Korvel Tesselo"},
    {1119, u"Προσοχή!"},
    {1120, u"κατάργηση αυτού του προγράμματος οδήγησης"},
    {1122, u"Τσεχικά"},
    {1123, u"Επιλογή γλώσσας εγκατάστασης"},
    {1125, u"Ελληνικά"},
    {1126, u"Ιταλικά"},
    {1128, u"Δεν ήταν δυνατή η κατάργηση όλων των συσκευών και των προγραμμάτων οδήγησης της Korvel. Το αρχείο "
           u"καταγραφής kvUsbCleaner.log στον φάκελο Temp των Windows αναφέρει τι απομένει."},
};

// Takes the array by reference so that the compiler works out N from it: the row count follows
// when a text is added or removed, and no number has to be kept by hand. A plain pointer to the
// entries would not compile here, which rules out a record with an unknown length. N differs
// between the arrays, so each size gets its own instance of the template.
template <size_t N>
constexpr LANGUAGE_STRINGS Strings(LANGID language, const STRING_ENTRY (&strings)[N])
{
  // The array turns into a pointer to its first entry at this point and loses its length, so N has
  // to be stored beside it; FindString runs its inner loop up to that count and needs no closing
  // row. The record only points at the array, which exists for the whole run of the program.
  return {language, strings, N};
}

// FindString passes over the rows until the language is equal, so the order affects only the
// search time. Loading 1106 in German skips the English row, takes the second one, finds "&Weiter
// >" and returns 9. The comparison is exact: a bare primary code such as 7, or a regional one such
// as 0x0807, matches nothing, so a system language has to go through LanguageForInstallLanguage
// first. Loading 118 in Greek finds the language but not the ID and gives 0 with an empty text.
const LANGUAGE_STRINGS kInstallLanguages[] = {
    Strings(kLangEnglish, kInstallEnglish), Strings(kLangGerman, kInstallGerman),
    Strings(kLangFrench, kInstallFrench),   Strings(kLangSpanish, kInstallSpanish),
    Strings(kLangItalian, kInstallItalian), Strings(kLangCzech, kInstallCzech),
    Strings(kLangGreek, kInstallGreek)};
// Kept apart from Install's list because the same IDs mean other things here, but both lists cover
// the same seven languages. A further language needs an array and a row in each list, and rows in
// the tables of Language.cpp that lead to it. If a code were added there but its row forgotten
// here, the Cleaner would get an empty text for every string it loads. Pairing an array with the
// wrong constant compiles without complaint, since all arrays have the same element type.
const LANGUAGE_STRINGS kCleanerLanguages[] = {
    Strings(kLangEnglish, kCleanerEnglish), Strings(kLangGerman, kCleanerGerman),
    Strings(kLangFrench, kCleanerFrench),   Strings(kLangSpanish, kCleanerSpanish),
    Strings(kLangItalian, kCleanerItalian), Strings(kLangCzech, kCleanerCzech),
    Strings(kLangGreek, kCleanerGreek)};

} // namespace

// The count is the size of the whole list divided by that of one row, 7 here, and follows when a
// row is added. This works only because kInstallLanguages is still an array at this point; on a
// pointer the same division would give a wrong number. All parts are constants, so the table is
// ready before any code runs, is never written and can be read from several threads at once.
const STRING_TABLE g_InstallStrings = {kInstallLanguages, sizeof(kInstallLanguages) / sizeof(kInstallLanguages[0])};
// The Cleaner's counterpart, and the table a caller passes decides what an ID means: 1114 is
// "Cancel" here but the question about cancelling the setup in g_InstallStrings. The loader cannot
// notice a mix-up, since many numbers exist in both. Texts found through the table belong to it
// and are never freed; LoadLangString copies them into the caller's buffer.
const STRING_TABLE g_CleanerStrings = {kCleanerLanguages, sizeof(kCleanerLanguages) / sizeof(kCleanerLanguages[0])};
