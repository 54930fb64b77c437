import type { Table } from "./en";

// The German table: every key of the English table, in its order and grouping.
export const de: Table = {
  // brand
  "brand.sub": "QC für immersive Deliverables",
  // ctl
  "ctl.openFolder": "Ordner öffnen…",
  "ctl.exportReport": "Bericht exportieren",
  "ctl.toggleTheme": "Hell / Dunkel umschalten",
  "ctl.toggleThemeAria": "Zwischen hellem und dunklem Design umschalten",
  "ctl.settings": "Einstellungen",
  "ctl.tutorial": "Interaktives Tutorial",
  "ctl.home": "Zum Start",
  // dz
  "dz.title": "Immersiven Master hier ablegen",
  "dz.sub": "Eine Datei hierher ziehen oder einen Ordner für eine Stapelprüfung; zum Durchsuchen irgendwo klicken.",
  "dz.choose": "Datei wählen…",
  "dz.analyzing": "Wird analysiert:",
  "dz.folder": "Ordner",
  // fact
  "fact.format": "Format",
  "fact.channels": "Kanäle",
  "fact.sampleRate": "Abtastrate",
  "fact.bitDepth": "Bittiefe",
  "fact.duration": "Dauer",
  // adm
  "adm.dynamic": "dynamisch",
  "adm.static": "statisch",
  // qc
  "qc.basis": "Messgrundlage",
  "qc.rendererNone": "Interne QC-Messung",
  "qc.rendererImport": "Importieren…",
  "qc.rendererClear": "Interne QC verwenden",
  "qc.rendererExact": "Offizielle Renderer-Werte; Master-Pfad, voller Bereich und Zeitstempel geprüft.",
  "qc.rendererHint":
    "Für exakte Renderer-Werte exportieren Sie im Renderer Entire master → Dolby Atmos → Summary und importieren den Bericht hier. Die Werte der internen QC bleiben Schätzungen.",
  // meter
  "meter.trims": "Trims",
  "meter.automatic": "automatisch",
  // banner
  "banner.notAdm.title": "Kein ADM BWF",
  "banner.notAdm.body":
    "Keine chna/axml-ADM-Chunks, daher entfallen die Bed-, Objekt- und ADM-Prüfungen. TAVIK QC erwartet als Eingabe einen ADM-BWF-Master. Dies kann ein gültiges Stereo-/PCM-WAV sein, ist aber kein Dolby-Atmos-Liefermaster.",
  "banner.basisUnavailable.title": "Lautheitsgrundlage nicht verfügbar",
  "banner.basisUnavailable.body":
    "ADM-Parsing/-Rendering fehlgeschlagen; die Zahlen sind nur diagnostische Werte des Quell-Beds{error}. True Peak und integrierte Lautheit sind in der QC-Tabelle als „analysis incomplete“ markiert.",
  "banner.measureFailed.title": "Lautheit nicht gemessen",
  "banner.measureFailed.body":
    "Die Lautheitsmessung konnte nicht ausgeführt werden{error}. True Peak und integrierte Lautheit sind in der QC-Tabelle als „analysis incomplete“ markiert.",
  "banner.mp4.title": "Codiertes Atmos · MP4",
  "banner.mp4.body":
    "Codiertes Atmos (ec-3 / JOC) trägt seine Metadaten im Bitstream, nicht in ADM-Chunks; hier wird nur der Container (Codec, Kanäle) gelesen, daher entfallen die Deliverable-Prüfungen. Führen Sie die QC mit dem ADM-WAV-Master aus, um die vollständige Checkliste zu erhalten.",
  // stamp
  "stamp.notDeliverable": "Kein **Liefermaster**",
  "stamp.notAtmos": "Kein **Atmos-Master**",
  // strip
  "strip.button": "Stille Objekte entfernen…",
  "strip.busy": "Neuer Master wird geschrieben…",
  "strip.hint": "Speichert ein neues ADM BWF ohne diese Objekte. Die Originaldatei bleibt unverändert.",
  "strip.saveTitle": "Master ohne stille Objekte speichern",
  "strip.done":
    "Neuer Master ohne {n} stille Objekte gespeichert ({before} GB → {after} GB) und unten erneut geprüft. Die Originaldatei ist unverändert.",
  "strip.kept": "{n} markierte Objekte wurden behalten: {list}.",
  "strip.failed": "Stille Objekte wurden nicht entfernt: {error}",
  "strip.checking": "Es wird geprüft, welche Objekte sich entfernen lassen…",
  "strip.saving": "Warten auf den Speichern-Dialog…",
  "strip.nothing":
    "Keines der {n} markierten Objekte lässt sich sicher entfernen. Es wurde nichts geschrieben: {list}.",
  "strip.doneElsewhere":
    "Neuer Master ohne {n} stille Objekte gespeichert ({before} GB → {after} GB): {output}. Öffnen Sie ihn, um ihn zu prüfen. Die Originaldatei ist unverändert.",
  "strip.doneCheckFailed":
    "Neuer Master ohne {n} stille Objekte gespeichert ({before} GB → {after} GB): {output}. Die Prüfung ist fehlgeschlagen; öffnen Sie ihn erneut, um es noch einmal zu versuchen. Die Originaldatei ist unverändert.",
  "strip.saved":
    "Neuer Master ohne {n} stille Objekte gespeichert ({before} GB → {after} GB): {output}. Die Originaldatei ist unverändert.",
  "strip.track": "Spur {n} ({why})",
  "strip.sep": ", ",
  "strip.dismissAria": "Schließen",
  "strip.why.linked": "mit anderen Objekten verknüpft",
  "strip.why.spanning": "ihr Objekt umfasst auch Spuren, die erhalten bleiben",
  "strip.why.complex": "nicht durchgehend null, und ihre ADM-Metadaten gehen über einen reinen Gain hinaus",
  "strip.why.level": "{worst} dBFS mit ihrem ADM-Gain",
  "strip.why.diffuse": "bis zu {worst} dBFS, sobald ein Renderer sie dekorreliert (diffus)",
  "strip.why.sum": "die leisen Spuren erreichen zusammen {worst} dBFS",
  // dlg
  "dlg.filterAtmos": "Atmos-/Eclipsa-Deliverable",
  "dlg.filterEncoded": "Codiertes Deliverable",
  // specGroup
  "specGroup.music": "Musik",
  "specGroup.film": "Film & Fernsehen",
  "specGroup.eclipsa": "Eclipsa Audio",
  // auth
  "auth.title": "Authentizität der Spatialisierung",
  "auth.provisional": "vorläufige Schwellenwerte",
  "auth.discrete": "Wahrscheinlich diskret",
  "auth.synthetic": "Wahrscheinlich synthetisch",
  "auth.inconclusive": "Nicht eindeutig",
  "auth.heightCoherence": "Höhenkohärenz",
  "auth.overheadRedundancy": "Overhead-Redundanz",
  "auth.envelopeSimilarity": "Hüllkurvenähnlichkeit",
  "auth.combTerm": "Kammfilterterm",
  "auth.objectStaticRatio": "Anteil statischer Objekte",
  // objmap
  "objmap.title": "Objektpositionen",
  "objmap.top": "Draufsicht · L/R × Vorne/Hinten",
  "objmap.height": "Höhe · L/R × Boden/Decke",
  "objmap.front": "VORNE",
  "objmap.back": "HINTEN",
  "objmap.ceiling": "DECKE",
  "objmap.floor": "BODEN",
  "objmap.play": "Wiedergabe",
  "objmap.pause": "Pause",
  "objmap.static": "statisch",
  "objmap.moving": "bewegt (X/Y)",
  "objmap.withHeight": "mit Höhe",
  "objmap.noObjects": "Keine ADM-Objekte in dieser Datei",
  // batch
  "batch.batch": "Stapelprüfung",
  "batch.files": "Dateien",
  "batch.pass": "bestanden",
  "batch.warn": "mit Warnung",
  "batch.fail": "nicht bestanden",
  "batch.back": "‹ Zurück zum Ordner",
  // settings
  "settings.title": "Einstellungen",
  "settings.language": "Sprache",
  "settings.appearance": "Erscheinungsbild",
  "settings.system": "System",
  "settings.light": "Hell",
  "settings.dark": "Dunkel",
  "settings.done": "Fertig",
  "settings.tour": "Interaktives Tutorial",
  "settings.tourReplay": "Wiederholen",
  "settings.updates": "Updates",
  "settings.updatesAuto": "Automatisch",
  "settings.updatesManual": "Manuell",
  "settings.updatesCheck": "Jetzt suchen",
  "settings.background": "Hintergrund",
  "settings.backgroundHint":
    "Ein eigenes Bild hinter dem Arbeitsbereich. Exportierte Berichte sind davon nicht betroffen.",
  "settings.backgroundChoose": "Bild wählen…",
  "settings.backgroundReplace": "Ersetzen…",
  "settings.backgroundReset": "Standard verwenden",
  "settings.backgroundBusy": "Wird vorbereitet…",
  "settings.backgroundFilter": "Bilder",
  "settings.backgroundStrength": "Bildintensität",
  "settings.backgroundSoft": "Dezent",
  "settings.backgroundBalanced": "Ausgewogen",
  "settings.backgroundVivid": "Kräftig",
  // menu
  "menu.reportProblem": "Problem melden…",
  "menu.settings": "Einstellungen…",
  "menu.file": "Datei",
  "menu.openFile": "Datei öffnen…",
  "menu.openFolder": "Ordner öffnen…",
  "menu.exportReport": "Bericht exportieren…",
  "menu.edit": "Bearbeiten",
  "menu.view": "Ansicht",
  "menu.home": "Zum Start",
  "menu.toggleTheme": "Hell / Dunkel umschalten",
  "menu.window": "Fenster",
  "menu.help": "Hilfe",
  "menu.manual": "TAVIK-QC-Handbuch",
  "menu.tutorial": "Interaktives Tutorial",
  "menu.checkUpdates": "Nach Updates suchen…",
  // bugReport
  "bugReport.title": "Problem melden",
  "bugReport.whatHappened": "Was ist passiert",
  "bugReport.whatHappenedPrompt": "Beschreiben Sie, was Sie gesehen haben",
  "bugReport.expected": "Was haben Sie erwartet",
  "bugReport.expectedPrompt": "Beschreiben Sie das erwartete Ergebnis",
  "bugReport.steps": "Schritte zum Nachvollziehen",
  "bugReport.stepsPrompt": "Listen Sie die Schritte auf, einen pro Zeile",
  "bugReport.frequency": "Wie oft tritt es auf",
  "bugReport.frequencyPrompt": "Jedes Mal, manchmal oder einmal",
  "bugReport.app": "Programm",
  "bugReport.versionBuild": "Version / Build-Nr.",
  "bugReport.macOS": "Betriebssystem",
  "bugReport.architecture": "Architektur",
  "bugReport.language": "Sprache",
  "bugReport.reportID": "Berichts-ID",
  "bugReport.fallbackCopied":
    "Der Berichtsentwurf liegt in der Zwischenablage. Fügen Sie ihn in eine neue E-Mail an unsere Support-Adresse ein:",
  "bugReport.fallbackCopyFailed":
    "Weder ein E-Mail-Programm noch die Zwischenablage war verfügbar. Kopieren Sie den Entwurf unten in eine neue E-Mail an unsere Support-Adresse:",
  // tab
  "tab.qc": "QC",
  "tab.encode": "Encoding",
  "tab.ship": "Lieferung",
  "tab.stereo": "Stereo",
  "tab.album": "Album",
  // enc
  "enc.title": "Encoding",
  "enc.realtimeNote":
    "Die Aufnahme spielt die codierte Datei in Echtzeit über einen räumlichen Endpunkt ab: Ein 7-minütiges Deliverable dauert 7 Minuten.",
  "enc.admLabel": "ADM-Master",
  "enc.admNone": "Kein Master gewählt",
  "enc.encodedLabel": "Codierte Datei",
  "enc.encodedNone": "Keine codierte Datei gewählt",
  "enc.pick": "Wählen…",
  "enc.deviceLabel": "Aufnahme-Endpunkt",
  "enc.devicePlaceholder": "Ausgabe-Endpunkt wählen",
  "enc.deviceReload": "Aktualisieren",
  "enc.start": "Starten",
  "enc.needAll": "Wählen Sie zuerst einen Master, eine codierte Datei und einen Endpunkt.",
  "enc.preparing": "Master wird gerendert…",
  "enc.capturing": "Aufnahme läuft",
  "enc.remaining": "noch",
  "enc.stalled":
    "Das Aufnahmewerkzeug hat seit 30 Sekunden keinen Fortschritt gemeldet. Die Aufnahme läuft in Echtzeit, es handelt sich also um einen Stillstand, nicht um eine lange Datei.",
  "enc.noComparison": "Es wurde kein Vergleich durchgeführt",
  "enc.logTitle": "Protokoll des Aufnahmewerkzeugs",
  "enc.lag": "Decoder-Versatz",
  "enc.captureLevel": "Aufnahmepegel",
  "enc.lagSpread": "Versatzstreuung",
  "enc.coarseCorr": "Grobkorrelation",
  "enc.perChannelLag":
    "Der Encoder hat die Surround-/Höhenkanäle neu aufgebaut, daher hat jeder Kanal seinen eigenen Versatz (LFE folgt dem globalen Versatz).",
  "enc.provisional":
    "Die Schwellenwerte v{v} sind vorläufig und nicht an echtem Material kalibriert. Der Encoding-Tab misst und gibt Hinweise; er vergibt keine Bewertung.",
  "enc.continuityNotVerified": "Kontinuität nicht bestätigt:",
  "enc.unverifiedMap": "Kanalzuordnung nicht bestätigt für:",
  "enc.masterSilent": "Master stumm",
  "enc.global": "(global)",
  "enc.th.channel": "Kanal",
  "enc.th.lag": "Versatz",
  "enc.th.gain": "Gain dB",
  "enc.th.lufs": "LUFS Δ",
  "enc.th.tp": "dBTP Δ",
  "enc.th.rms": "RMS Δ",
  "enc.th.residual": "Residuum dB",
  "enc.th.corr": "r",
  "enc.block.endpoint_not_spatialised":
    "Der Aufnahme-Endpunkt lieferte {channels} Kanäle statt eines verräumlichten 7.1.4-Busses. Wählen Sie einen 7.1.4-Ausgabe-Endpunkt und nehmen Sie erneut auf; dies ist ein Befund zum Endpunkt, nicht zum Encoder.",
  "enc.block.unsupported_layout": "Das Aufnahme-Layout hat {channels} Kanäle; der Encoding-Tab vergleicht nur 7.1.4 (12).",
  "enc.block.capture_dropout":
    "Das Aufnahmewerkzeug meldete {sidecar_dropouts} Aussetzer. Nehmen Sie erneut auf.",
  "enc.block.capture_dropout_at":
    "Die Aufnahme ist nicht durchgehend: Der Ausrichtungsversatz ändert sich bei {at_window_seconds} s. Nehmen Sie erneut auf.",
  "enc.block.capture_length_not_frame_aligned":
    "Die Aufnahme enthält {samples} Samples, also keine ganze Zahl von {channels}-Kanal-Frames; sie ist abgeschnitten, oder die Kanalzahl stimmt nicht.",
  "enc.block.sample_rate_mismatch":
    "Der Master hat {master} Hz, die Aufnahme {capture} Hz; der Encoding-Tab führt keine Abtastratenwandlung durch.",
  "enc.block.no_alignment":
    "Keine Ausrichtung gefunden (Korrelation der Spitzenhüllkurven {coarse_correlation}); die beiden Dateien scheinen nicht dasselbe Programm zu sein.",
  "enc.block.no_render_plan":
    "Der Master enthält keinen ADM-Renderplan (axml/chna fehlt oder ist unbrauchbar), daher gibt es kein Master-Rendering zum Vergleich. Der Encoding-Tab weicht nicht auf einen Bed-Vergleich aus.",
  "enc.stop": "Stopp",
  "enc.cancelled": "Aufnahme gestoppt. Es wurde nichts gemessen.",
  // ship
  "ship.title": "Lieferung",
  "ship.sourceLabel": "Quelldatei",
  "ship.sourceNone": "Öffnen Sie zuerst eine Datei im QC-Tab.",
  "ship.sourceNeedsQc":
    "Führen Sie vor der Lieferung die QC für diese Datei aus. Der Lieferplan liest das zwischengespeicherte QC-Ergebnis.",
  "ship.sourceFail":
    "Das QC-Ergebnis ist Fail. Aktivieren Sie „Fail zulassen“, um trotzdem zu liefern, oder korrigieren Sie die Quelle.",
  "ship.sourceSkip":
    "Das QC-Ergebnis ist Incomplete (unvollständig) – die Lieferung bleibt auf den Probelauf beschränkt, bis Sie im QC-Tab die vollständige Prüfung ausführen.",
  "ship.profileLabel": "Profil",
  "ship.profileNone": "Profil wählen…",
  "ship.artistLabel": "Künstler",
  "ship.productTitleLabel": "Produkttitel",
  "ship.productNumberLabel": "Produktnummer",
  "ship.productNumberHint": "optional",
  "ship.trackNoLabel": "Titelnr.",
  "ship.trackTitleLabel": "Titelname",
  "ship.damfDirLabel": "DAMF-Ordner",
  "ship.damfDirNone": "Kein Ordner gewählt",
  "ship.damfDirPick": "Wählen…",
  "ship.stereoRefLabel": "Stereo-Referenz",
  "ship.stereoRefNone": "Keine Stereo-Referenz",
  "ship.stereoRefPick": "Wählen…",
  "ship.stereoRefRehint":
    "Der zwischengespeicherte QC-Lauf hat keinen Stereo-Versatz gemessen. Führen Sie die QC im QC-Tab mit dieser Referenz erneut aus, um den Sync-Nachweis zu erhalten.",
  "ship.stereoRefQCHint": "Im QC-Tab gewählt. Ändern Sie sie dort, um sie zu aktualisieren.",
  "ship.writeLabel": "Auf Datenträger schreiben",
  "ship.planButton": "Vorschau",
  "ship.planHint":
    "Erstellt den Lieferbaum als Probelauf. Geschrieben wird erst, wenn Sie „Auf Datenträger schreiben“ anhaken und „Ausliefern“ drücken.",
  "ship.eyebrowSource": "Quelle",
  "ship.eyebrowProfile": "Profil & Metadaten",
  "ship.eyebrowFolders": "Ordner",
  "ship.eyebrowProfileFields": "Von diesem Profil verlangt",
  "ship.planTitle": "Plan (Probelauf)",
  "ship.shipButton": "Ausliefern",
  "ship.dryRun": "Probelauf",
  "ship.resumeButton": "Fortsetzen",
  "ship.completeNote": "Ausgeliefert. Begleitdateien:",
  "ship.manifestLabel": "Manifest",
  "ship.sha256Label": "SHA-256",
  "ship.deliveryNoteLabel": "Lieferschein",
  "ship.verifyButton": "Prüfen",
  "ship.allowFail": "Fail zulassen",
  "ship.allowFailHint":
    "Übergeht die Sperre durch ein QC-Fail (wird im Manifest vermerkt). Andere Sperren (DAMF, Stereo, geänderte Quelle) bleiben bestehen.",
  "ship.noStereoAck": "Kein Stereo-Nachweis",
  "ship.noStereoAckHint":
    "Mit einem Profil liefern, das eine Stereo-Ausrichtung verlangt, obwohl keine Stereo-Referenz gemessen wurde. Wird im Manifest vermerkt.",
  "ship.outDirLabel": "Zielordner",
  "ship.outDirNone": "Kein Ziel gewählt",
  "ship.outDirPick": "Wählen…",
  "ship.needsFields": "Füllen Sie zuerst Künstler, Produkttitel, Titelnr. und Titelname aus.",
  "ship.mixerInitialsLabel": "Kürzel des Mix-Engineers",
  "ship.studioLocationLabel": "Studio-Standort",
  "ship.deliveryDateLabel": "Lieferdatum",
  "ship.deliveryDateHint": "JJJJMMTT",
  "ship.resubmissionLabel": "Neueinreichung",
  "ship.resubmissionHint": "Leer für eine Erstlieferung; ab 2 wird das Versionssuffix angehängt.",
  "ship.needsFieldsList": "Noch auszufüllen: {fields}.",
  "ship.entriesTitle": "Zu kopierende Dateien",
  "ship.entriesRole": "Rolle",
  "ship.entriesSource": "Quelle",
  "ship.entriesDest": "Ziel",
  "ship.entriesBytes": "Bytes",
  "ship.blockedTitle": "Blockiert",
  "ship.warningsTitle": "Warnungen",
  "ship.warningsNone": "Keine Warnungen.",
  "ship.errorTitle": "Fehler",
  "ship.block.no_qc_evidence": "Kein QC-Nachweis für diese Quelle. Führen Sie zuerst die QC-Prüfung aus.",
  "ship.block.no_stereo_evidence":
    "Kein Stereo-Nachweis. Führen Sie die QC mit einer Stereo-Referenz erneut aus, oder haken Sie „Kein Stereo-Nachweis“ an, um trotzdem zu liefern.",
  "ship.block.qc_fail": "Das QC-Ergebnis ist Fail ({fail_items}). Aktivieren Sie „Fail zulassen“, um es zu übergehen.",
  "ship.block.stereo_out_of_tolerance":
    "Stereo-Versatz {offset_ms} ms / Korrelation {peak_correlation} liegt für dieses Profil außerhalb der Toleranz.",
  "ship.block.damf_mismatch":
    "Die DAMF-Datei gehört zu einer anderen Session (adm_start {adm_start_secs} s gegenüber damf_offset {damf_offset_secs} s).",
  "ship.block.damf_unreadable": "Die DAMF-Datei konnte nicht gelesen werden ({why}).",
  "ship.block.damf_missing": "Dieses Profil verlangt einen DAMF-Ordner mit 96 kHz.",
  "ship.block.damf_ambiguous":
    "Mehrere .atmos-Dateien ({count}) passen über ihren Offset zu diesem ADM; geben Sie einen Ordner mit genau einer an.",
  "ship.block.source_changed":
    "Die Quelle hat sich zwischen Plan und Lieferung geändert (Größe oder Änderungszeit). Erstellen Sie den Plan neu.",
  "ship.block.source_missing": "Die Quelldatei ist nicht mehr vorhanden. Öffnen Sie die Datei im QC-Tab erneut.",
  "ship.block.missing_required_field": "{field} ist für dieses Profil erforderlich.",
  "ship.block.naming_violation": "{rule}: {name}",
  "ship.verifyOk": "Prüfung: OK – alle {n} Dateien stimmen mit dem Manifest überein.",
  "ship.verifyAdded": "Prüfung: {n} unerwartete Datei(en) in den Begleitdateien.",
  "ship.verifyMissing": "Prüfung: {n} Datei(en) fehlen.",
  "ship.verifyChanged": "Prüfung: {n} Datei(en) geändert (SHA-256 stimmt nicht überein).",
  "ship.runQcFirst": "Zuerst QC ausführen",
  // tour
  "tour.progress": "Schritt {n} von {m}",
  "tour.skip": "Tutorial überspringen",
  "tour.gotIt": "Verstanden",
  "tour.finish": "Beenden",
  "tour.close": "Schließen",
  "tour.analysing": "Analyse läuft; das Tutorial geht weiter, sobald das Ergebnis vorliegt.",
  "tour.doneTitle": "🎉 Sie haben den zentralen Ablauf von TAVIK QC durchlaufen",
  "tour.doneBody": "Sie können es jederzeit über die ?-Schaltfläche in der oberen Leiste erneut starten.",
  "tour.qcOpen.title": "Deliverable öffnen",
  "tour.qcOpen.body":
    "Wählen Sie hier ein ADM-WAV, BW64, MP4 oder IAMF (Eclipsa), oder ziehen Sie es auf diese Karte. Mit einem Ordner läuft ein ganzer Stapel. Die QC liest nur; sie schreibt nie in Ihren Master.",
  "tour.qcSpec.title": "Zielvorgabe wählen",
  "tour.qcSpec.body":
    "Apple, Sony und die Labels veröffentlichen jeweils andere Grenzwerte, sodass derselbe Master bei einem besteht und beim anderen durchfällt. Eine Änderung hier führt jede Prüfung gegen die neue Vorgabe erneut aus.",
  "tour.qcVerdict.title": "Pass, Warn oder Fail",
  "tour.qcVerdict.body":
    "Pass heißt: Die Vorgabe ist erfüllt. Warn blockiert die Lieferung nicht, aber Sie müssen es begründen können. Fail heißt: Diese Datei sollte so nicht ausgeliefert werden.",
  "tour.qcFacts.title": "Der Steckbrief des Masters",
  "tour.qcFacts.body":
    "Format, Kanäle, Abtastrate, Bittiefe, Dauer sowie die Anzahl der Beds und Objekte, direkt aus dem ADM gelesen. Stimmen diese Angaben nicht, lohnt sich nichts von dem, was darunter steht.",
  "tour.qcStereo.title": "Stereo-Referenz",
  "tour.qcStereo.body":
    "Sony verlangt zum Atmos-Master eine Stereo-Version, und die QC nutzt sie als Nachweis der Ausrichtung: gleiche Länge, gleicher Versatz am Anfang. Wählen Sie sie hier, dann läuft die Analyse mit ihr erneut.",
  "tour.qcLoudness.title": "Integriert, True Peak, LRA",
  "tour.qcLoudness.body":
    "Die integrierte Lautheit in LUFS ist der Pegel, auf den die Plattform normalisiert; True Peak in dBTP ist die Obergrenze, die der Encoder nicht erreichen darf. Jenseits des Zielwerts wird der zugehörige Punkt zu Warn oder Fail.",
  "tour.qcDialnorm.title": "Dialnorm",
  "tour.qcDialnorm.body":
    "Der Dolby Renderer schreibt standardmäßig -31 dB, also keine zusätzliche Absenkung bei der Wiedergabe. Jeder andere Wert verschiebt den Wiedergabepegel beim Hörer; Apple erwartet -31.",
  "tour.qcDownmix.title": "Downmix-Trims (S und H)",
  "tour.qcDownmix.body":
    "S ist der Surround-Trim, H der Höhen-Trim; beide wirken, wenn der Renderer Atmos herunterrechnet. Lesen Sie die Zeile „2.0 direct“ zusammen mit den Downmix-Zeilen 5.1 und 2.0: Diesen Downmix hören die meisten Hörer.",
  "tour.qcChecks.title": "Die Prüfliste",
  "tour.qcChecks.body":
    "Eine Zeile pro Regel: links, was die Vorgabe erwartet, rechts, was gemessen wurde. Die Notiz unter einer Zeile nennt das Dokument, aus dem die Regel stammt.",
  "tour.qcExport.title": "Bericht exportieren",
  "tour.qcExport.body":
    "Schreibt das gesamte Ergebnis als HTML-Bericht: die Fassung, die Sie dem Kunden schicken oder ablegen. Für Ihre eigene Pipeline liefert tavik-qc-cli dasselbe Ergebnis als JSON.",
  "tour.tabEncode.title": "Zum Encoding-Tab",
  "tour.tabEncode.body":
    "Die QC liest Metadaten. Der Encoding-Tab hört zu: Er spielt die codierte Datei ab und vergleicht, was tatsächlich herauskommt, mit dem Master.",
  "tour.encLead.title": "Was der Encoding-Tab macht",
  "tour.encLead.body":
    "Er spielt das codierte Deliverable über den System-Renderer ab, nimmt die Ausgabe auf und zieht sie Kanal für Kanal vom Master ab. Jedes Ergebnis ist nur ein Hinweis; der Encoding-Tab lässt nie eine Datei durchfallen.",
  "tour.encAdm.title": "ADM-Master",
  "tour.encAdm.body":
    "Die Referenzseite des Vergleichs, normalerweise dieselbe Datei, die im QC-Tab geöffnet ist. Sie wird automatisch eingetragen; ändern Sie sie hier nur, wenn Sie mit einem anderen Master vergleichen möchten.",
  "tour.encEncoded.title": "Codierte Datei",
  "tour.encEncoded.body":
    "Die andere Seite des Vergleichs: das EC-3-JOC-MP4, das der Renderer exportiert hat. Genau diese Datei wird ausgeliefert, also lohnt sich ihre Prüfung.",
  "tour.encEndpoint.title": "Aufnahme-Endpunkt",
  "tour.encEndpoint.body":
    "Wählen Sie einen Ausgabe-Endpunkt, der 7.1.4 mit zwölf Kanälen wiedergibt, etwa ein virtuelles 7.1.4-Audiogerät; ein Stereo-Endpunkt reicht für den Vergleich nicht aus. „Aktualisieren“ sucht erneut nach Geräten.",
  "tour.encStart.title": "Starten",
  "tour.encStart.body":
    "Die Aufnahme läuft in Echtzeit: Ein siebenminütiger Titel dauert sieben Minuten. Lassen Sie die Ausgabe währenddessen in Ruhe. „Stopp“ beendet sie sauber und verwirft die Teilaufnahme.",
  "tour.encResults.title": "Die Ergebnistabelle lesen",
  "tour.encResults.body":
    "Zwölf Zeilen, eine pro Kanal. Versatz ist der Offset in Samples, Gain der Pegelunterschied, LUFS die Lautheitsdifferenz je Kanal, Residuum das, was nach der Subtraktion übrig bleibt. Je kleiner das Residuum, desto näher ist das Encoding am Master.",
  "tour.tabShip.title": "Zum Tab „Lieferung“",
  "tour.tabShip.body":
    "Die Lieferung macht aus dem geprüften Master den Ordner, den ein Label annimmt: die richtigen Namen, die richtige Struktur und Kopien, deren Unversehrtheit Sie belegen können.",
  "tour.shipSource.title": "Quelle und Stereo-Referenz",
  "tour.shipSource.body":
    "Die Lieferung verwendet die im QC-Tab geprüfte Datei und die dort gewählte Stereo-Referenz. Beides lässt sich hier bewusst nicht austauschen: Geliefert wird, was geprüft wurde.",
  "tour.shipProfile.title": "Profil",
  "tour.shipProfile.body":
    "Jedes Profil bildet die Ordnerstruktur und die Benennungsregeln einer Plattform ab, entnommen deren eigenem Lieferdokument. Plattformen ohne Quelle aus erster Hand sind bewusst nicht enthalten – ihre Regeln werden nicht geraten.",
  "tour.shipFields.title": "Künstler bis Titelname",
  "tour.shipFields.body":
    "Geben Sie die Namen so ein, wie Sie sie schreiben würden. Der graue Text rechts ist derselbe Name, nachdem das Profil ihn normalisiert hat (Sony entfernt Leerzeichen und fügt Wörter zusammen). Geliefert wird die graue Fassung.",
  "tour.shipDamf.title": "DAMF-Ordner",
  "tour.shipDamf.body":
    "Erforderlich für Lieferungen in 96 kHz und für Sony. Die Lieferung ordnet DAMF und Master über ihren Offset zu, sodass ein Ordner aus einem anderen Take hier auffällt, statt ausgeliefert zu werden.",
  "tour.shipDest.title": "Zielordner",
  "tour.shipDest.body":
    "Er muss leer sein oder nur den vorigen Lauf dieser Lieferung enthalten. Quelldateien werden nie angerührt: Kein einziges Byte wird in den Master oder die Stereo-Referenz zurückgeschrieben.",
  "tour.shipPreview.title": "Vorschau",
  "tour.shipPreview.body":
    "Hier wird nur gerechnet: Der ganze Plan wird erstellt, geschrieben wird nichts. Künstler, Produkttitel, Titelnr. und Titelname müssen ausgefüllt sein; drücken Sie die Schaltfläche, wann immer Sie bereit sind, das Tutorial geht so oder so weiter.",
  "tour.shipEntries.title": "Die Plantabelle",
  "tour.shipEntries.body":
    "Eine Zeile pro Datei: Quelle, Ziel, Größe. Alles, was die Lieferung aufhalten würde, erscheint unten in der Karte „Blockiert“; alles, was Sie vor dem Senden lesen sollten, unter „Warnungen“.",
  "tour.shipBlockers.title": "Blockiert und Warnungen",
  "tour.shipBlockers.body":
    "„Fail zulassen“ deckt nur ein Fail-Ergebnis ab, das Sie bewusst akzeptieren. Ein fehlender Stereo-Nachweis und ein DAMF, das nicht zum Master passt, werden hier nie übergangen; gehen Sie zurück und beheben Sie sie.",
  "tour.shipWrite.title": "Auf Datenträger schreiben, dann ausliefern",
  "tour.shipWrite.body":
    "Ohne Haken bleibt „Ausliefern“ ein Probelauf. Mit Haken wird wirklich kopiert: bitidentische Dateien, für jede ist ein SHA-256 im Manifest vermerkt.",
  "tour.shipVerify.title": "Prüfen",
  "tour.shipVerify.body":
    "„Prüfen“ liest die gelieferten Dateien erneut, berechnet jeden Hash neu und gleicht ihn mit dem Manifest ab. Führen Sie es aus, bevor Sie den Ordner übergeben; der Kunde kann es nach Erhalt erneut ausführen.",
  // update
  "update.available": "TAVIK QC {v} ist verfügbar. Sie haben {cur}.",
  "update.install": "Installieren und neu starten",
  "update.skip": "Diese Version überspringen",
  "update.downloading": "TAVIK QC {v} wird heruntergeladen… {p} %",
  "update.installing": "TAVIK QC {v} wird installiert…",
  "update.upToDate": "TAVIK QC {cur} ist die neueste Version.",
  "update.unreachable":
    "Die Suche nach Updates ist fehlgeschlagen. Die neueste Version finden Sie jederzeit auf der TAVIK-Website.",
  "update.errBusy":
    "Schließen Sie die laufende Lieferung oder Encoding-Aufnahme ab und installieren Sie dann das Update.",
  "update.errReadonly":
    "Diese Kopie von TAVIK QC kann sich nicht selbst aktualisieren: Sie ist in einem Systemordner installiert oder läuft aus einem Build-Ordner. Laden Sie stattdessen die neueste Version von der TAVIK-Website herunter.",
  "update.errGeneric":
    "Das Update konnte nicht installiert werden. Laden Sie stattdessen die neueste Version von der TAVIK-Website herunter.",
  "update.download": "TAVIK-Website öffnen",
  "update.dismissAria": "Update-Hinweis schließen",
  // bg
  "bg.err.unsupported": "Wählen Sie ein PNG-, JPEG-, HEIC- oder WebP-Bild.",
  "bg.err.tooLarge": "Diese Datei ist größer als 80 MB. Wählen Sie ein kleineres Bild.",
  "bg.err.tooManyPixels": "Dieses Bild hat mehr als 120 Megapixel. Wählen Sie ein kleineres.",
  "bg.err.unreadable": "Diese Datei lässt sich nicht als Bild lesen.",
  "bg.err.generic": "Das Bild konnte nicht gespeichert werden. Ihr aktueller Hintergrund bleibt unverändert.",
  // st
  "st.filterWav": "WAV / BWF / W64",
  "st.dropTitle": "Stereo-Master hier ablegen",
  "st.measureOnly": "Nur Messung. Ihre Datei wird nicht verändert.",
  "st.measuring": "Wird gemessen…",
  "st.another": "Andere Datei wählen",
  "st.th.platform": "Plattform",
  "st.th.reference": "Referenz",
  "st.th.adjust": "Anpassung",
  "st.th.afterTp": "True Peak nach Anpassung",
  "st.th.advice": "Master-TP vs. Empfehlung",
  "st.th.source": "Quelle",
  "st.notPublished": "nicht veröffentlicht",
  "st.notMeasurable": "nicht messbar",
  "st.limiter": "Plattform-Limiter",
  "st.gainRuleUnpublished": "Die Plattform gibt nicht an, ob das Anheben begrenzt wird",
  "st.assumeNoLimit": "(Annahme: kein Limiter)",
  "st.kind.normalization": "Lautheits-Normalisierung",
  "st.kind.delivery": "Lieferziel ±{tol} LU",
  "st.withinTol": "innerhalb ±{tol} LU",
  "st.outsideTol": "außerhalb ±{tol} LU",
  "st.adviceOver": "zu hoch",
  "st.head.down": "{i} LUFS. Spotify (Standardeinstellung) senkt den Pegel um {g} dB ab.",
  "st.head.up": "{i} LUFS. Spotify (Standardeinstellung) hebt den Pegel um {g} dB an.",
  "st.head.upLimited":
    "{i} LUFS. Spotify hebt den Pegel nur um {g} dB an, weil der True Peak ({tp} dBTP) nicht mehr Headroom lässt.",
  "st.head.same": "{i} LUFS. Spotify lässt den Pegel nahezu unverändert.",
  "st.head.blocked":
    "{i} LUFS. Spotify würde den Pegel anheben, doch der True Peak ({tp} dBTP) lässt keinen Headroom, daher bleibt er, wo er ist.",
  "st.head.tpOver": "True Peak {tp} dBTP liegt über Spotifys Empfehlung von {adv} dBTP für diese Lautheit.",
  "st.head.silent": "Keine messbare Lautheit (still oder zu kurz).",
  // al
  "al.dropTitle": "Album-Ordner hier ablegen",
  "al.measureOnly":
    "Nur Messung. Legen Sie die Atmos-ADM-Master eines Albums und ihre Stereo-Versionen in denselben Ordner; führende Titelnummern in den Dateinamen werden am zuverlässigsten zugeordnet.",
  "al.chooseFolder": "Ordner wählen…",
  "al.measuring": "Wird gemessen…",
  "al.another": "Anderen Ordner wählen",
  "al.ref.label": "Referenz",
  "al.ref.median": "Median des Albums",
  "al.ref.track": "Titel {n}",
  "al.refDelta": "Referenzdifferenz {v} dB",
  "al.tolerance": "Toleranz ±{tol} LU",
  "al.provisional": "vorläufig",
  "al.th.no": "Nr.",
  "al.th.track": "Titel",
  "al.th.stereo": "Stereo-Pegel (LUFS)",
  "al.th.atmos": "Atmos-Pegel (LUFS)",
  "al.th.delta": "Differenz",
  "al.th.deviation": "Abweichung",
  "al.th.status": "Status",
  "al.th.note": "Hinweis",
  "al.skipped": "Übersprungene Dateien",
  "al.head.ok": "{n} Titel zugeordnet. Jede Atmos/Stereo-Differenz liegt innerhalb ±{tol} LU der Referenz.",
  "al.head.warn": "{n} Titel weichen um mehr als ±{tol} LU vom Atmos/Stereo-Verhältnis des Albums ab.",
  "al.head.needTwo": "Zum Vergleich sind mindestens zwei zugeordnete Titel nötig.",
};
