# Which module of runner/src may include which: one line per module, "<module>: <modules>",
# written from what each module's subsystem builds on. A module is a folder under runner/src
# (or a sub-folder listed as a module of its own, such as guard/shell); a file belongs to the
# longest listed folder that holds it. Every module may include itself and `text`; `json` is
# listed where a module reads or writes JSON, so the modules below it stay free of the library.
#
# The lines hold only the edges the code uses, so the list forbids what nothing needs yet; the
# edges together form no cycle, and the check refuses a list whose edges do. A new module adds
# its own line; a new include of another module adds that module to the includer's line, and
# only when the includer's subsystem builds on it.
set(CORVANE_MODULE_EDGES
  # Foundations.
  "text:"
  "json:"
  # The YAML core schema's typing of the scalars the library hands over as text.
  "yaml:"
  # Runner home, places and processes.
  "ids: digest"
  "digest:"
  "clock:"
  "owner:"
  "lock: owner"
  # The runtime folder is made and checked through the ownership-safe file layer.
  "places: engine owner"
  # A started command's descriptors are the ownership layer's own type.
  "process: engine owner json"
  # `Home::harness` reads the cached harness: the home points up at the harness model.
  "home: digest clock places owner lock moment harness json"
  # Engine, moment and event vocabulary.
  "engine: moment json"
  "moment:"
  "event: clock engine moment json"
  # Harness model.
  "harness: engine moment json"
  # Local socket protocol. Its records carry the trust module's `Served`: it points up at trust.
  "local: home places owner lock process engine moment harness trust json"
  # Command line and start-up.
  "cli: home places owner process engine moment local daemon sandbox trust service feed update
          doctor provision package pair detect app gateway files json"
  # The desktop app's host: the daemon started over its own boundary, and the unpairing.
  "app: home places owner command daemon pair local sandbox process"
  # Shell and path reading.
  "guard/shell: json"
  "guard/paths: json"
  # Daemon core, hook handling and the policy keepers.
  "daemon: home places owner process ids digest clock engine moment event harness local guard
          trust sandbox cloud detect package run code pair instructions memory knowledge gateway import
          files command json"
  # Session context: the folders' instruction files, read through the ownership-safe layer.
  "instructions: owner"
  # Account memory: the cloud's memory calls, the index in the home, the capability matrix for
  # sync mode, and the block written through packaging's rewrite under its write lock.
  "memory: home owner engine cloud package redact json"
  # Knowledge folders: read through the ownership-safe layer, scrubbed, digested, delivered.
  "knowledge: owner digest cloud redact json"
  # Law evaluation and tool rulings.
  "guard: guard/shell guard/paths home places engine moment harness sandbox command json"
  # Trust and grants.
  "trust: home places owner ids digest harness guard sandbox json"
  # Sandbox policy. A box's handoff leaves out the secrets the redactor knows.
  "sandbox: home places process owner ids digest engine harness json command redact"
  # Cloud wire protocol and client; the client's blocking work goes to the process module's pool.
  "cloud: home owner process ids clock engine event harness detect redact json"
  # Checkpoints and rewind: the store, and the rewind order over it.
  "run/checkpoint: home places owner ids digest clock engine event sandbox json"
  "run: run/checkpoint home places owner ids digest clock engine event process cloud json sandbox
       detect package command harness guard trust"
  # Code actions and git work: the terminal act's box, the grants' roots, the protocol records.
  "code: home places owner process ids clock local trust sandbox cloud"
  # File hosts: the boxed node hosts, their runtime scripts and the boundary's native part.
  "files: home places owner process ids digest sandbox cloud json"
  # Import of an existing Claude Code setup: read beneath its folder past the built-in laws.
  "import: home places owner engine guard guard/paths redact yaml json"
  # Redaction.
  "redact: ids json"
  # The systemd user service.
  "service: home places owner detect"
  # The install channel beside a packaged program, and the update command's words.
  "feed: yaml"
  # The doctor's catalogue reads what detection, the service and the trust module's display give.
  "doctor: home places process engine detect service trust cloud sandbox json"
  # Installing the sandbox runtime reads its state back with the doctor's runtime check.
  "provision: home owner process doctor json"
  "update:"
  # Engine detection.
  "detect: places owner process engine harness json"
  # Pairing and enrolment: the cloud client, the home's credential store, engine detection for the
  # first report, and the runner lock unpairing takes.
  "pair: home places owner process engine event cloud detect local trust json"
  # The command link and the hook program.
  "command: home places owner json"
  # The MCP gateway: the cloud's tools through the daemon, the harness's servers relayed.
  "gateway: home places process digest engine harness local guard trust sandbox redact json"
  # Packaging writes the harness into the engines' configuration.
  "package: home places owner process ids digest engine moment harness local guard trust command detect
           cloud json"
  # Pairing and unpairing.
  "pair: home places owner process local cloud sandbox package command memory json"
)
