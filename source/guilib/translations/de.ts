<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>vorn::login_dialog</name>
    <message>
        <source>Login</source>
        <translation>Anmeldung</translation>
    </message>
    <message>
        <source>&amp;Repository:</source>
        <translation>&amp;Repository:</translation>
    </message>
    <message>
        <source>Format: host:port/repo-id.</source>
        <translation>Format: host:port/repo-id.</translation>
    </message>
    <message>
        <source>&amp;Username:</source>
        <translation>&amp;Benutzername:</translation>
    </message>
    <message>
        <source>&amp;Password:</source>
        <translation>&amp;Passwort:</translation>
    </message>
    <message>
        <source>Enter username,</source>
        <translation>Benutzername eingeben,</translation>
    </message>
    <message>
        <source>and password.</source>
        <translation>und Passwort.</translation>
    </message>
    <message>
        <source>&amp;History:</source>
        <translation>&amp;Verlauf:</translation>
    </message>
</context>
<context>
    <name>vorn::secret_dialog</name>
    <message>
        <source>Please enter &amp;password for:</source>
        <translation>Bitte &amp;Passwort eingeben für:</translation>
    </message>
</context>
<context>
    <name>vorn::about_dialog</name>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>Credits:</source>
        <translation>Mitwirkende:</translation>
    </message>
    <message>
        <source>Licenses:</source>
        <translation>Lizenzen:</translation>
    </message>
    <message>
        <source>System Information:</source>
        <translation>Systeminformationen:</translation>
    </message>
    <message>
        <source>&lt;a href='about:back'&gt;&lt;span&gt;Back&lt;/span&gt;&lt;/a&gt;</source>
        <translation>&lt;a href='about:back'&gt;&lt;span&gt;Zurück&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
</context>
<context>
    <name>vorn::AboutDialog</name>
    <message>
        <source>Credits</source>
        <translation>Mitwirkende</translation>
    </message>
    <message>
        <source>Licenses</source>
        <translation>Lizenzen</translation>
    </message>
    <message>
        <source>System Info</source>
        <translation>Systeminfo</translation>
    </message>
    <message>
        <source>Homepage</source>
        <translation>Homepage</translation>
    </message>
    <message>
        <source>Vorn</source>
        <translation>Vorn</translation>
    </message>
    <message>
        <source>Vorn accelerates projectome reconstruction</source>
        <translation>Vorn beschleunigt die Rekonstruktion des Projektoms</translation>
    </message>
    <message>
        <source>Copyright © %1 %2</source>
        <translation>Copyright © %1 %2</translation>
    </message>
    <message>
        <source>The Vorn developers</source>
        <translation>Die Vorn-Entwickler</translation>
    </message>
    <message>
        <source>Distributed under the terms of the &lt;a href='license:%1'&gt;%2&lt;/a&gt;.</source>
        <translation>Verbreitet unter den Bedingungen der &lt;a href='license:%1'&gt;%2&lt;/a&gt;.</translation>
    </message>
    <message>
        <source>GNU General Public License, version 3 or later</source>
        <translation>GNU General Public License, Version 3 oder später</translation>
    </message>
</context>
<context>
    <name>vorn::range_widget</name>
    <message>
        <source>Reset the range to [0, 1].</source>
        <translation>Bereich auf [0, 1] zurücksetzen.</translation>
    </message>
    <message>
        <source>&amp;Reset</source>
        <translation>&amp;Zurücksetzen</translation>
    </message>
    <message>
        <source>Set the limits to the current range.</source>
        <translation>Grenzen auf den aktuellen Bereich setzen.</translation>
    </message>
    <message>
        <source>&amp;Shrink</source>
        <translation>&amp;Einengen</translation>
    </message>
</context>
<context>
    <name>vorn::range_widget_slave</name>
    <message>
        <source>Intensity upper bound.</source>
        <translation>Obere Intensitätsgrenze.</translation>
    </message>
    <message>
        <source>Intensity lower bound.</source>
        <translation>Untere Intensitätsgrenze.</translation>
    </message>
    <message>
        <source>Reset.</source>
        <translation>Zurücksetzen.</translation>
    </message>
    <message>
        <source>Shrink.</source>
        <translation>Einengen.</translation>
    </message>
</context>
</TS>
