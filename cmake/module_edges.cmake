# Which module of runner/src may include which: one line per module, "<module>: <modules>",
# written from what each module's subsystem builds on. A module is a folder under runner/src
# (or a sub-folder listed as a module of its own, such as guard/shell); a file belongs to the
# longest listed folder that holds it. Every module may include itself and `text`; `json` is
# listed where a module reads or writes JSON, so the modules below it stay free of the library.
#
# A new module adds its own line; a new include of another module adds that module to the
# includer's line, and only when the includer's subsystem builds on it.
set(CORVANE_MODULE_EDGES
  # Foundations.
  "text:"
  "json: text"
  # Runner home, places and processes.
  "ids: digest"
  "digest:"
  "clock:"
  "owner:"
  "lock: owner"
  # The runtime folder is made and checked through the ownership-safe file layer.
  "places: engine owner sandbox json"
  # A started command's descriptors are the ownership layer's own type.
  "process: engine owner sandbox json"
  # `Home::harness` reads the cached harness: the home points up at the harness model.
  "home: ids digest clock places owner lock moment harness json"
  # Engine, moment and event vocabulary.
  "engine: moment json"
  "moment:"
  "event: ids digest clock engine moment json"
  # Harness model.
  "harness: places engine moment guard daemon cloud package json"
  # Local socket protocol. Its records carry the trust module's `Served`: it points up at trust.
  "local: home places owner lock process engine moment harness trust daemon code json"
  # Command line and start-up.
  "cli: app home places owner process ids digest clock lock engine moment event local daemon
        trust sandbox package import pair gateway doctor service provision feed update detect
        command json"
  "app: cli home places owner process ids digest clock lock engine moment event local daemon
        trust sandbox package import pair gateway doctor service provision feed update detect
        command json"
  # Shell and path reading.
  "guard/shell: json"
  "guard/paths: guard/shell json"
  # Daemon core, hook handling and the policy keepers.
  "daemon: home places owner process ids digest clock lock engine moment event harness local
          guard trust sandbox cloud redact detect json"
  # Law evaluation and tool rulings.
  "guard: guard/shell guard/paths home places owner process ids digest clock engine moment event harness sandbox trust
         json"
  # Trust and grants.
  "trust: home places owner ids digest engine harness guard json"
  # Sandbox policy.
  "sandbox: home places owner process engine json"
  # Cloud wire protocol.
  "cloud: ids digest clock engine event harness detect json"
  # Redaction.
  "redact: ids digest json"
  # Engine detection.
  "detect: places process engine harness json"
)
