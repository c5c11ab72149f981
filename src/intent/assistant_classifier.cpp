// The classifier for coding assistants' requests.
//
// Assistants wrap a user's question in reminders, context parts, listings of skills and tools, and
// hand back tool results in the same turn; keywords found anywhere in that send nearly everything
// to whichever side the assistant's own boilerplate points at. This classifier reads only the
// words the user typed in the current turn (`users_words`) and decides in two steps:
//
// 1. A sign of a task for the remote model sends the request there, whatever shell words it also
//    holds: a failure to look into (or a "why"), a design question, a feature to build, a
//    refactoring, a review, a migration, performance work, an explanation of code, several steps,
//    a long request, pasted code.
// 2. Otherwise a short shell or git request, a question about a command, a question about the
//    assistant itself, or a short question about the workspace (its files, branches, ports) is
//    local: SHELL or META, confident enough for the fast route. Anything else is UNKNOWN and goes
//    to the remote model, as the keyword classifier's default does.
//
// Words are matched whole, lower-cased, against fixed word lists; what a word means may depend
// on whether it is the first word of a clause (after "please", "can you" and the like): "build
// the project" runs a build, "build a cli tool" is a feature, "port the scripts" a migration.
// Text between double quotes (a commit message, an error message) is data and signals nothing;
// text in a backtick code span is a command line or code, whose first word may name a program.
// A task word may mean no task where it stands: "dont fix anything", "list the failing tests",
// "npm audit", "the login fix".
// The first word of a clause is also read with two neighbouring letters swapped ("lsit", "gti"),
// the commonest typo of a short command.

#include "intent.hpp"

#include "platform/logging.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace quorvant {

namespace {

// What sends a request where, in the order in which task reasons win over each other.
enum class Reason : std::uint8_t {
  None,
  // Remote.
  Failure,
  Review,
  Design,
  Migration,
  Refactor,
  Performance,
  Feature,
  Explanation,
  Steps,
  Pasted,
  Long,
  // Local.
  Shell,
  Command,
  Meta,
  Workspace,
};

// What a word means as the first word of a clause.
enum class Lead : std::uint8_t {
  None,
  Shell,      // acts in the workspace: list, show, run, commit
  FileOp,     // acts on files, or edits code when no file is named: rename, move, delete
  Transform,  // changes what is in files: code, unless only data files are named (convert, split)
  Create,     // makes something: a feature, unless only files or branches are made
  Build,      // runs a build, unless something new is to be built ("build a ...")
  Make,       // the make program, a folder, or a change to the code
  Migration,  // port, upgrade, translate
  Design,     // plan, propose, sketch
  Performance,
  Steps,  // "first ..."
};

enum Flag : std::uint32_t {
  kCommand = 1 << 0,      // a program run in a shell
  kShellObject = 1 << 1,  // what shell commands act on: files, branches, ports
  kCodeObject = 1 << 2,   // parts of a program: functions, modules, endpoints
  kQuestion = 1 << 3,     // what, how, where
  kYou = 1 << 4,          // the assistant addressed
  kYour = 1 << 5,
  kGreeting = 1 << 6,
  kConversation = 1 << 7,
  kCommandWord = 1 << 8,     // "command", "flag", "option": a question about a command
  kNegation = 1 << 9,        // not, doesnt, stopped
  kWorks = 1 << 10,          // work, load, start: a failure after a negation
  kMoveFrom = 1 << 11,       // move, switch: a migration when "from ... to" follows
  kSoft = 1 << 12,           // a design or explanation word that a question about a command may hold
  kPermission = 1 << 13,     // executable, writable: a change of a file's mode, whatever the file
  kCourtesy = 1 << 14,       // words of a thank-you besides its greeting: "so much", "for the help"
  kAssistantKind = 1 << 15,  // llm, ai, gpt: what the assistant is
  kBuildFile = 1 << 16,      // dockerfile, makefile: a file, but one whose contents are code
  kResult = 1 << 17,         // failing, errors, coverage: also what a listing of results shows
  kReport = 1 << 18,         // list, rerun, kill: asks to show, run or clear what it names
  kState = 1 << 19,          // ahead, behind, unpushed, running: how the workspace stands
  kWholeProject = 1 << 20,   // repo, project, codebase: all of the code at once
  kRisk = 1 << 21,           // safe, dangerous: a review, unless a program's command line is meant
  kModel = 1 << 22,          // model: the assistant's, in a short question that points at it
  kPrints = 1 << 23,         // show, print, say: what a command puts out
};

struct Entry {
  std::string_view word;
  Reason anywhere = Reason::None;  // what the word signals wherever it stands
  Lead lead = Lead::None;
  std::uint32_t flags = 0;
};

struct WordList {
  std::span<const std::string_view> words;
  Reason anywhere = Reason::None;
  Lead lead = Lead::None;
  std::uint32_t flags = 0;
};

// The word lists. A word may stand in several lists; its meanings are merged.
// Task signals, wherever they stand.
constexpr std::string_view kFailureWords[] = {
    "fail",       "fails",    "failed",     "failing",   "failure",    "failures",     "broken",       "broke",
    "breaks",     "crash",    "crashes",    "crashed",   "crashing",   "error",        "errors",       "exception",
    "exceptions", "bug",      "bugs",       "buggy",     "wrong",      "weird",        "strange",      "hang",
    "hangs",      "hanging",  "hung",       "stuck",     "freeze",     "freezes",      "freezing",     "frozen",
    "leak",       "leaks",    "leaking",    "flaky",     "segfault",   "segfaults",    "segmentation", "panic",
    "panics",     "panicked", "oom",        "traceback", "stacktrace", "regression",   "regressions",  "problem",
    "problems",   "issue",    "issues",     "debug",     "debugging",  "troubleshoot", "diagnose",     "investigate",
    "fix",        "fixes",    "fixing",     "fixed",     "resolve",    "solve",        "repair",       "recover",
    "cause",      "causes",   "causing",    "caused",    "rejected",   "denied",       "refused",      "unexpected",
    "incorrect",  "infinite", "infinitely", "why",       "whys",       "exits",        "exited",       "exiting",
    "die",        "dies",     "died",       "dying",     "complain",   "complains",    "complaining",  "complained",
    "lose",       "loses",    "losing",     "lost"};
constexpr std::string_view kReviewWords[] = {"review",      "reviews",      "reviewing",     "audit",
                                             "auditing",    "feedback",     "vulnerability", "vulnerabilities",
                                             "vulnerable",  "security",     "secure",        "insecure",
                                             "injection",   "xss",          "csrf",          "race",
                                             "critique",    "smell",        "smells",        "practices",
                                             "antipattern", "antipatterns", "anti-pattern",  "anti-patterns"};
// Whether something is safe: a review of code, or a question about a program's command line ("is
// `rm -rf node_modules` safe to run", "is git gc dangerous").
constexpr std::string_view kRiskWords[] = {"safe", "unsafe", "dangerous", "risky"};
constexpr std::string_view kDesignWords[] = {
    "design",     "designs",       "designing", "designed", "redesign",   "architecture", "architectures",
    "architect",  "architectural", "schema",    "schemas",  "tradeoff",   "tradeoffs",    "trade-off",
    "trade-offs", "pros",          "cons",      "approach", "approaches", "strategy",     "proposal",
    "scalable",   "scalability",   "scaling",   "opinion",  "thoughts"};
// Advice words, which a question about a command may hold too ("the best git command to ...").
constexpr std::string_view kAdviceWords[] = {
    "should",   "best",    "better",    "recommend",  "recommended", "recommendation", "idiomatic", "choose",
    "choosing", "compare", "comparing", "comparison", "alternative", "alternatives",   "vs",        "versus"};
// Whether a piece of work is right ("is my BST delete correct?"): a review, unless the question is
// about a command ("the correct flag for tar"), as with the advice words.
constexpr std::string_view kCorrectnessWords[] = {"correct", "correctly", "correctness"};
constexpr std::string_view kMigrationWords[] = {"migrate", "migrating"};
constexpr std::string_view kRefactorWords[] = {
    "refactor",    "refactoring", "refactored",  "restructure", "restructuring", "rework",       "rewrite",
    "rewriting",   "cleanup",     "simplify",    "simplified",  "modularize",    "decouple",     "dedupe",
    "deduplicate", "duplicated",  "duplication", "messy",       "readable",      "readability",  "tidy",
    "reorganize",  "reorganise",  "improve",     "improving",   "improvement",   "improvements", "cleaner"};
constexpr std::string_view kPerformanceWords[] = {
    "optimize",   "optimise",    "optimized",  "optimised", "optimizing", "optimization", "optimisation", "faster",
    "slow",       "slower",      "slowly",     "slowness",  "speed",      "latency",      "performance",  "perf",
    "bottleneck", "bottlenecks", "throughput", "efficient", "efficiency", "inefficient"};
constexpr std::string_view kFeatureWords[] = {"implement", "implementing", "implemented",   "implementation",
                                              "feature",   "features",     "functionality", "coverage"};
// Something to happen by itself is something to build ("restart the workers automatically when they
// die"), unless a command does it ("does prettier run automatically").
constexpr std::string_view kAutomationWords[] = {"automatically", "automatic", "automate", "automated"};
constexpr std::string_view kExplanationWords[] = {"explain",     "explaining", "explanation", "understand",
                                                  "walkthrough", "purpose",    "overview"};
constexpr std::string_view kStepsWords[] = {"then", "afterwards", "finally"};

// What a word means first in a clause.
constexpr std::string_view kShellLeads[] = {
    "ls",      "list",    "show",      "print",     "display", "count",    "cat",     "tail",    "head",
    "less",    "open",    "read",      "view",      "see",     "check",    "find",    "search",  "grep",
    "look",    "locate",  "run",       "execute",   "exec",    "start",    "stop",    "restart", "launch",
    "kill",    "install", "uninstall", "reinstall", "rebuild", "compile",  "lint",    "format",  "clear",
    "commit",  "push",    "pull",      "fetch",     "stash",   "checkout", "switch",  "tag",     "amend",
    "discard", "undo",    "revert",    "reset",     "clone",   "merge",    "rebase",  "squash",  "cherry-pick",
    "cherry",  "blame",   "diff",      "unstage",   "stage",   "chmod",    "chown",   "mkdir",   "touch",
    "unzip",   "zip",     "untar",     "tree",      "pwd",     "cd",       "echo",    "export",  "test",
    "exit",    "close",   "sort",      "kick",      "spin",    "fire",     "trigger", "rerun",   "re-run",
    "free",    "clean",   "empty",     "purge",     "prune",   "flush",    "wipe",    "ping",    "reload"};
// "compare my branch with main" diffs two branches, "compare react and vue" asks for advice; "set
// the upstream to origin/x" is git, "set the timeout to 30s in client.ts" a change to code.
constexpr std::string_view kFileOpLeads[] = {"rename", "move", "copy", "delete",  "remove", "mv",
                                             "cp",     "rm",   "drop", "compare", "set"};
constexpr std::string_view kTransformLeads[] = {"convert", "replace", "swap", "transform", "split", "extract"};
constexpr std::string_view kCreateLeads[] = {
    "add",       "create",    "write",        "generate", "develop", "integrate", "introduce", "scaffold",
    "bootstrap", "dockerize", "containerize", "automate", "update",  "extend",    "setup",     "enable"};
constexpr std::string_view kBuildLeads[] = {"build"};
constexpr std::string_view kMakeLeads[] = {"make"};
constexpr std::string_view kMigrationLeads[] = {"port", "upgrade", "downgrade", "translate"};
constexpr std::string_view kDesignLeads[] = {"plan", "propose", "sketch", "outline"};
constexpr std::string_view kPerformanceLeads[] = {"reduce", "shrink"};
constexpr std::string_view kStepsLeads[] = {"first"};
constexpr std::string_view kMoveFromWords[] = {"move", "moving",  "switch", "switching", "change", "changing",
                                               "go",   "convert", "port",   "upgrade",   "migrate"};

// Programs run in a shell, by names that are no common English words ("find", "which", "make" and
// "head" are read as commands only first in a clause, through the lead lists).
constexpr std::string_view kCommands[] = {"ls",         "ll",       "pwd",       "cat",    "grep",
                                          "egrep",      "rg",       "ag",        "ack",    "fd",
                                          "du",         "df",       "ps",        "htop",   "pkill",
                                          "killall",    "lsof",     "netstat",   "ss",     "chmod",
                                          "chown",      "chgrp",    "mkdir",     "rmdir",  "rm",
                                          "mv",         "cp",       "ln",        "wc",     "uniq",
                                          "awk",        "sed",      "xargs",     "tee",    "whereis",
                                          "whoami",     "printenv", "sudo",      "ssh",    "scp",
                                          "rsync",      "curl",     "wget",      "tar",    "zip",
                                          "unzip",      "gzip",     "gunzip",    "docker", "docker-compose",
                                          "podman",     "kubectl",  "helm",      "git",    "gh",
                                          "npm",        "npx",      "yarn",      "pnpm",   "bun",
                                          "deno",       "nvm",      "pip",       "pip3",   "pipx",
                                          "python",     "python3",  "pytest",    "poetry", "uv",
                                          "cargo",      "rustc",    "rustup",    "cmake",  "ninja",
                                          "gcc",        "g++",      "clang",     "mvn",    "gradle",
                                          "gradlew",    "dotnet",   "javac",     "brew",   "apt",
                                          "apt-get",    "dnf",      "yum",       "pacman", "systemctl",
                                          "journalctl", "crontab",  "vim",       "vi",     "nvim",
                                          "nano",       "emacs",    "bash",      "zsh",    "sh",
                                          "tmux",       "jq",       "terraform", "psql",   "mysql",
                                          "sqlite3",    "jest",     "vitest",    "mocha",  "eslint",
                                          "prettier",   "tsc",      "umask"};
// The extensions of files of source code.
constexpr std::string_view kSourceExtensions[] = {
    "c",     "h",      "cc",   "cpp", "cxx", "hpp", "hh", "cs",  "go",  "rs",  "java", "kt",  "kts", "scala",
    "swift", "m",      "mm",   "py",  "rb",  "php", "pl", "lua", "js",  "jsx", "mjs",  "cjs", "ts",  "tsx",
    "vue",   "svelte", "dart", "ex",  "exs", "erl", "hs", "ml",  "clj", "zig", "sql",  "r",   "jl",  "gradle"};
// What shell commands act on.
constexpr std::string_view kShellObjects[] = {
    "file",     "files",     "folder",       "folders",      "dir",        "dirs",        "directory", "directories",
    "branch",   "branches",  "tag",          "tags",         "commit",     "commits",     "container", "containers",
    "process",  "processes", "port",         "ports",        "disk",       "space",       "log",       "logs",
    "line",     "lines",     "path",         "paths",        "permission", "permissions", "env",       "environment",
    "variable", "variables", "var",          "vars",         "version",    "versions",    "history",   "stash",
    "remote",   "remotes",   "origin",       "upstream",     "diff",       "changes",     "size",      "sizes",
    "contents", "repo",      "repository",   "repos",        "workspace",  "terminal",    "shell",     "symlink",
    "output",   "status",    "node_modules", "dependencies", "dependency", "dockerfile",  "makefile",  "gitignore",
    "changed",  "modified",  "committed",    "pushed",       "merged",     "staged",      "unstaged",  "untracked",
    "hidden",   "os",        "ip",           "hostname",     "kernel",     "uptime",      "machine",   "worktree",
    "zshrc",    "bashrc",    "dotfiles",     "volume",       "volumes",    "pod",         "pods",      "packages",
    "deps"};
// Parts of a program: a file operation or a new thing that names one is a change to the code.
constexpr std::string_view kCodeObjects[] = {
    "function",   "functions", "method",   "methods", "class",      "classes",     "component",  "components",
    "module",     "modules",   "hook",     "hooks",   "logic",      "code",        "codebase",   "endpoint",
    "endpoints",  "api",       "apis",     "service", "services",   "handler",     "handlers",   "middleware",
    "script",     "scripts",   "layer",    "parser",  "type",       "types",       "interface",  "interfaces",
    "query",      "queries",   "page",     "pages",   "button",     "buttons",     "form",       "forms",
    "model",      "models",    "route",    "routes",  "controller", "controllers", "test",       "tests",
    "validation", "callbacks", "callback", "imports", "package",    "library",     "support",    "app",
    "ui",         "cli",       "tool",     "call",    "calls",      "statement",   "statements", "usages",
    "regex",      "regexes",   "regexp",   "snippet", "algorithm",  "algorithms",  "workflow",   "workflows"};
// Words that open a question. "why" is a failure to look into as well, unless it asks about a
// command; "explain" and "describe" ask a question too ("explain what `xargs -0` does"), and
// without a command in view they are an explanation of code already.
constexpr std::string_view kQuestionWords[] = {
    "what", "whats", "which", "where", "wheres", "who", "whos", "how", "hows", "is",  "are",     "does",    "do",
    "did",  "can",   "when",  "whens", "am",     "was", "were", "has", "have", "why", "explain", "describe"};
constexpr std::string_view kYouWords[] = {"you", "u", "yourself", "youre"};
constexpr std::string_view kYourWords[] = {"your", "yours", "ur"};
constexpr std::string_view kGreetings[] = {"hello",  "hi",      "hey",     "thanks", "thank", "thx",     "ty",
                                           "cheers", "morning", "evening", "yo",     "sup",   "ok",      "okay",
                                           "cool",   "great",   "nice",    "bye",    "good",  "awesome", "perfect"};
constexpr std::string_view kCourtesyWords[] = {
    "so",    "much", "very",     "a",      "lot",    "again", "for", "the",   "help",       "all",
    "there", "guys", "everyone", "anyway", "you",    "thats", "it",  "now",   "today",      "done",
    "that",  "this", "worked",   "works",  "helped", "fixed", "did", "trick", "appreciate", "appreciated"};
constexpr std::string_view kAssistantKinds[] = {"llm",   "ai",      "assistant", "bot",    "chatbot",
                                                "gpt",   "chatgpt", "claude",    "gemini", "qwen",
                                                "llama", "mistral", "copilot"};
constexpr std::string_view kModelWords[] = {"model", "models"};
// What a command puts out, or asks for, or uses: "why does `git diff` show nothing" asks how the
// command behaves.
constexpr std::string_view kPrintsWords[] = {"show",   "shows",   "give",   "gives",   "print",   "prints",  "list",
                                             "lists",  "say",     "says",   "output",  "outputs", "display", "displays",
                                             "return", "returns", "report", "reports", "count",   "counts",  "ask",
                                             "asks",   "need",    "needs",  "use",     "uses",    "create",  "creates"};
constexpr std::string_view kPermissionWords[] = {"executable", "writable", "executables"};
// Units of a duration: "takes 10 minutes", "took 4s".
constexpr std::string_view kDurationUnits[] = {"ms",  "s",    "sec",    "secs",    "second", "seconds",
                                               "min", "mins", "minute", "minutes", "h",      "hr",
                                               "hrs", "hour", "hours",  "days"};
// Failure and feature words that also name what a listing or a run shows ("list the failing tests",
// "run the tests with coverage"), and the words that ask for such a listing.
constexpr std::string_view kResults[] = {"fail",  "fails",   "failed", "failing", "failure", "failures",
                                         "error", "errors",  "broken", "flaky",   "hanging", "hung",
                                         "stuck", "crashed", "frozen", "coverage"};
// Words that ask to list what was found, run it again or clear it away: "kill the hanging node
// processes", "rerun the failed jobs".
constexpr std::string_view kReportLeads[] = {
    "list",  "show", "print", "display", "count", "run",    "rerun",  "re-run", "tail",  "cat",   "grep",  "report",
    "paste", "give", "kill",  "restart", "stop",  "delete", "remove", "rm",     "clean", "prune", "purge", "clear"};
// How the workspace stands: a branch against its remote, what runs, what is installed. In a
// question they ask about the workspace as much as a file or a branch does ("am i behind main",
// "is the dev server still running").
constexpr std::string_view kStates[] = {"ahead",  "behind",  "unpushed", "uncommitted", "unmerged",  "diverged",
                                        "pulled", "fetched", "rebased",  "running",     "listening", "installed"};
constexpr std::string_view kWholeProjects[] = {"repo", "repository", "codebase", "project", "workspace"};
constexpr std::string_view kBuildFiles[] = {"dockerfile", "makefile",    "jenkinsfile", "cmakelists",
                                            "gemfile",    "vagrantfile", "justfile",    "containerfile"};
constexpr std::string_view kConversationWords[] = {"conversation", "conversations", "chat",     "session",
                                                   "context",      "talked",        "discussed"};
constexpr std::string_view kCommandWords[] = {
    "command",   "commands", "cmd",        "cmds",       "flag",     "flags",     "option",   "options",   "shortcut",
    "shortcuts", "syntax",   "keybinding", "subcommand", "argument", "arguments", "oneliner", "one-liner", "liner"};
constexpr std::string_view kNegations[] = {"not",    "doesnt", "dont",  "isnt",    "wont", "cant",
                                           "cannot", "didnt",  "never", "stopped", "aint", "arent"};
constexpr std::string_view kWorksWords[] = {
    "work",    "works",    "working", "load",     "loads",   "loading", "compile",   "compiles", "compiling",
    "start",   "starts",   "run",     "runs",     "running", "build",   "builds",    "connect",  "connects",
    "show",    "shows",    "render",  "renders",  "figure",  "pass",    "passes",    "find",     "pick",
    "picks",   "update",   "updates", "refresh",  "detect",  "detects", "recognize", "apply",    "applies",
    "trigger", "triggers", "respond", "responds", "save",    "saves"};

constexpr WordList kWordLists[] = {
    {kFailureWords, Reason::Failure},
    {kReviewWords, Reason::Review},
    {kRiskWords, Reason::Review, Lead::None, kRisk},
    {kDesignWords, Reason::Design},
    {kAdviceWords, Reason::Design, Lead::None, kSoft},
    {kCorrectnessWords, Reason::Review, Lead::None, kSoft},
    {kMigrationWords, Reason::Migration},
    {kRefactorWords, Reason::Refactor},
    {kPerformanceWords, Reason::Performance},
    {kFeatureWords, Reason::Feature},
    {kExplanationWords, Reason::Explanation, Lead::None, kSoft},
    {kAutomationWords, Reason::Feature, Lead::None, kSoft},
    {kStepsWords, Reason::Steps},
    {kShellLeads, Reason::None, Lead::Shell},
    {kFileOpLeads, Reason::None, Lead::FileOp},
    {kTransformLeads, Reason::None, Lead::Transform},
    {kCreateLeads, Reason::None, Lead::Create},
    {kBuildLeads, Reason::None, Lead::Build},
    {kMakeLeads, Reason::None, Lead::Make},
    {kMigrationLeads, Reason::None, Lead::Migration},
    {kDesignLeads, Reason::None, Lead::Design},
    {kPerformanceLeads, Reason::None, Lead::Performance},
    {kStepsLeads, Reason::None, Lead::Steps},
    {kMoveFromWords, Reason::None, Lead::None, kMoveFrom},
    {kCommands, Reason::None, Lead::None, kCommand},
    {kShellObjects, Reason::None, Lead::None, kShellObject},
    {kCodeObjects, Reason::None, Lead::None, kCodeObject},
    {kQuestionWords, Reason::None, Lead::None, kQuestion},
    {kYouWords, Reason::None, Lead::None, kYou},
    {kYourWords, Reason::None, Lead::None, kYour},
    {kGreetings, Reason::None, Lead::None, kGreeting},
    {kCourtesyWords, Reason::None, Lead::None, kCourtesy},
    {kAssistantKinds, Reason::None, Lead::None, kAssistantKind},
    {kPermissionWords, Reason::None, Lead::None, kPermission},
    {kModelWords, Reason::None, Lead::None, kModel},
    {kPrintsWords, Reason::None, Lead::None, kPrints},
    {kBuildFiles, Reason::None, Lead::None, kBuildFile},
    {kResults, Reason::None, Lead::None, kResult},
    {kReportLeads, Reason::None, Lead::None, kReport},
    {kStates, Reason::None, Lead::None, kState},
    {kWholeProjects, Reason::None, Lead::None, kWholeProject},
    {kConversationWords, Reason::None, Lead::None, kConversation},
    {kCommandWords, Reason::None, Lead::None, kCommandWord},
    {kNegations, Reason::None, Lead::None, kNegation},
    {kWorksWords, Reason::None, Lead::None, kWorks},
};

constexpr std::size_t total_words() {
  std::size_t total = 0;
  for (const WordList& list : kWordLists) total += list.words.size();
  return total;
}

struct Lexicon {
  std::array<Entry, total_words()> entries{};
  std::size_t size = 0;
};

// One entry per word, sorted for binary search, the meanings of a word's lists merged.
constexpr Lexicon build_lexicon() {
  std::array<Entry, total_words()> all{};
  std::size_t count = 0;
  for (const WordList& list : kWordLists) {
    for (const std::string_view word : list.words) all[count++] = Entry{word, list.anywhere, list.lead, list.flags};
  }
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.word < b.word; });
  Lexicon lexicon;
  for (const Entry& entry : all) {
    if (lexicon.size > 0 && lexicon.entries[lexicon.size - 1].word == entry.word) {
      Entry& merged = lexicon.entries[lexicon.size - 1];
      if (entry.anywhere != Reason::None) merged.anywhere = entry.anywhere;
      if (entry.lead != Lead::None) merged.lead = entry.lead;
      merged.flags |= entry.flags;
    } else {
      lexicon.entries[lexicon.size++] = entry;
    }
  }
  return lexicon;
}

constexpr Lexicon kLexicon = build_lexicon();

const Entry* look_up(std::string_view word) {
  const auto begin = kLexicon.entries.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(kLexicon.size);
  const auto found = std::lower_bound(begin, end, word, [](const Entry& e, std::string_view w) { return e.word < w; });
  return found != end && found->word == word ? &*found : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The user's words as tokens.

enum class TokenKind : std::uint8_t {
  Word,    // letters, digits, hyphens and underscores, apostrophes dropped
  Number,  // digits only
  Path,    // holds a slash, a dot or a star: a file, a path, a version
  Flag,    // an option: -la, --hard
  Symbol,  // anything else: 2>&1, +x
};

struct Token {
  std::string_view text;  // lower case
  TokenKind kind = TokenKind::Word;
  bool quoted = false;  // between double quotes: data such as a commit message
  // Inside a `code span`: a command line or a piece of code, whose words are no task words ("what
  // does `go mod tidy` do"); its first word may still name a program.
  bool code = false;
  bool span_start = false;      // the first token of a code span
  bool sentence_start = false;  // the first token of a sentence after the first
  bool clause_start = false;
  const Entry* entry = nullptr;  // words in the lexicon only

  bool is_word() const { return kind == TokenKind::Word; }
  // An unquoted word: one that can signal something.
  bool signals() const { return kind == TokenKind::Word && !quoted && !code; }
  bool has(Flag flag) const { return signals() && entry != nullptr && (entry->flags & flag) != 0; }
  // The first letters compared before the rest: most words of a list differ there, and the rules
  // ask this of every word many times.
  bool is(std::string_view word) const {
    return signals() && text.size() == word.size() && text[0] == word[0] && text == word;
  }
};

// Enough for any request that is not long; a longer one is long whatever its words.
constexpr std::size_t kMaxTokens = 64;
constexpr std::size_t kMaxTokenBytes = 48;
// A request of more words, or of three sentences with this many, is a task of its own kind.
constexpr std::size_t kLongWords = 40;
constexpr std::size_t kSeveralSentencesWords = 12;
// Shell requests and workspace questions are short.
constexpr std::size_t kShortRequestWords = 20;
constexpr std::size_t kShortQuestionWords = 16;

struct Reading {
  std::array<Token, kMaxTokens> tokens;
  std::size_t count = 0;
  bool overflow = false;  // more tokens than kept
  std::size_t sentences = 0;
  std::size_t list_items = 0;  // lines opening with "1." or "-": an enumeration
  bool ends_with_question_mark = false;
  bool has_code_span = false;
  std::array<char, kMaxTokens * kMaxTokenBytes> buffer;
  std::size_t buffer_used = 0;

  std::span<const Token> all() const { return {tokens.data(), count}; }
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The curly quotes and apostrophe as UTF-8: “ ” ’.
constexpr std::string_view kLeftQuote = "\xE2\x80\x9C";
constexpr std::string_view kRightQuote = "\xE2\x80\x9D";
constexpr std::string_view kCurlyApostrophe = "\xE2\x80\x99";

class Tokenizer {
 public:
  explicit Tokenizer(Reading& reading) : reading_(reading) {}

  void read(std::string_view text) {
    std::size_t at = 0;
    in_span_ = false;
    bool line_start = true;
    // Past the tokens kept the request is long whatever follows: a long paste is not read to its end.
    while (at < text.size() && !reading_.overflow) {
      const char c = text[at];
      if (line_start) {
        line_start = false;
        if (opens_list_item(text.substr(at))) ++reading_.list_items;
      }
      if (in_span_ && c != '`') {
        // A code span is split at blanks only: its punctuation ends no clause or sentence.
        if (is_space(c)) {
          end_token();
        } else {
          append(c);
        }
        ++at;
      } else if (c == '\n') {
        end_token();
        sentence_break();
        line_start = true;
        ++at;
      } else if (is_space(c)) {
        end_token();
        ++at;
      } else if (c == '"' || text.substr(at).starts_with(kLeftQuote) || text.substr(at).starts_with(kRightQuote)) {
        end_token();
        quoted_ = !quoted_;
        at += c == '"' ? 1 : 3;
      } else if (c == '`') {
        end_token();
        // A span opens only where its closing backtick follows on the same line: a stray
        // backtick hides nothing.
        if (in_span_ || (!quoted_ && closes_on_line(text, at))) {
          in_span_ = !in_span_;
          span_first_ = in_span_;
        }
        ++at;
      } else if (text.substr(at).starts_with(kCurlyApostrophe)) {
        at += 3;  // dropped, as a straight apostrophe is
      } else if (c == ',' || c == ';' || c == ':' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' ||
                 c == '}') {
        end_token();
        clause_break();
        ++at;
      } else if (c == '?' || c == '!' || (c == '.' && ends_sentence(text, at))) {
        end_token();
        sentence_break();
        ++at;
      } else {
        if (c != '\'') append(c);
        ++at;
      }
    }
    end_token();
    sentence_break();
  }

 private:
  static bool closes_on_line(std::string_view text, std::size_t at) {
    const std::size_t close = text.find('`', at + 1);
    return close != std::string_view::npos && text.substr(at + 1, close - at - 1).find('\n') == std::string_view::npos;
  }

  // "1." "2)" "-" "*" and a blank: a line of an enumeration.
  static bool opens_list_item(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at < line.size() && (line[at] == '-' || line[at] == '*')) return at + 1 < line.size() && line[at + 1] == ' ';
    const std::size_t digits = at;
    while (at < line.size() && is_digit(line[at])) ++at;
    return at > digits && at + 1 < line.size() && (line[at] == '.' || line[at] == ')') && line[at + 1] == ' ';
  }

  // A dot ends a sentence when a blank or the end follows it and a word (not a path) precedes it.
  bool ends_sentence(std::string_view text, std::size_t at) const {
    const bool then_blank = at + 1 == text.size() || is_space(text[at + 1]);
    return then_blank && length_ > 0 && std::all_of(current(), current() + length_, [](char c) { return c != '.'; });
  }

  const char* current() const { return reading_.buffer.data() + reading_.buffer_used; }

  void append(char c) {
    if (length_ < kMaxTokenBytes && reading_.buffer_used + length_ < reading_.buffer.size()) {
      reading_.buffer[reading_.buffer_used + length_] = lower(c);
      ++length_;
    }
    has_letter_ = has_letter_ || is_letter(c);
  }

  void sentence_break() {
    clause_break();
    if (reading_.count > 0) pending_sentence_ = true;
  }
  void clause_break() { clause_start_ = true; }

  void end_token() {
    if (length_ == 0) return;
    std::string_view text(current(), length_);
    while (text.size() > 1 && text.back() == '.') text.remove_suffix(1);
    length_ = 0;
    const bool had_letter = std::exchange(has_letter_, false);
    if (reading_.count == kMaxTokens) {
      reading_.overflow = true;
      return;
    }
    reading_.buffer_used += text.size();
    Token& token = reading_.tokens[reading_.count++];
    token = Token{.text = text,
                  .kind = kind_of(text, had_letter),
                  .quoted = quoted_,
                  .code = in_span_,
                  .span_start = in_span_ && std::exchange(span_first_, false)};
    if (pending_sentence_) {
      ++reading_.sentences;
      token.sentence_start = true;
      pending_sentence_ = false;
    }
    if (token.code) {
      reading_.has_code_span = true;
      token.entry = look_up(text);
      token.clause_start = std::exchange(clause_start_, false);
    } else if (token.kind == TokenKind::Word) {
      token.entry = look_up(text);
      token.clause_start = clause_start_;
      // Some words begin a clause of their own.
      clause_start_ = text == "and" || text == "then" || text == "but" || text == "to" || text == "so";
    } else {
      token.clause_start = clause_start_;
      clause_start_ = false;
    }
  }

  static TokenKind kind_of(std::string_view text, bool has_letter) {
    if (text.size() > 1 && text.front() == '-') return TokenKind::Flag;
    if (std::all_of(text.begin(), text.end(), is_digit)) return TokenKind::Number;
    const auto word_char = [](char c) {
      return is_letter(c) || is_digit(c) || c == '-' || c == '_' || c == '+' || static_cast<unsigned char>(c) >= 0x80;
    };
    if (has_letter && std::all_of(text.begin(), text.end(), word_char)) return TokenKind::Word;
    const auto path_char = [](char c) { return c == '/' || c == '.' || c == '*'; };
    if (std::any_of(text.begin(), text.end(), path_char)) return TokenKind::Path;
    return TokenKind::Symbol;
  }

  Reading& reading_;
  std::size_t length_ = 0;
  bool has_letter_ = false;
  bool quoted_ = false;
  bool in_span_ = false;
  bool span_first_ = false;
  bool clause_start_ = true;
  bool pending_sentence_ = false;
};

// The pieces without a pair of double quotes around the whole of them (some assistants quote the
// user's text as it was given on their command line).
std::vector<std::string_view> unquoted_whole(const UsersWords& words) {
  std::vector<std::string_view> pieces = words.pieces;
  if (pieces.empty()) return pieces;
  auto trim = [](std::string_view& text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  };
  trim(pieces.front());
  trim(pieces.back());
  std::string_view& first = pieces.front();
  std::string_view& last = pieces.back();
  const bool single = pieces.size() == 1;
  if (first.starts_with('"') && last.ends_with('"') && (!single || first.size() >= 2)) {
    first.remove_prefix(1);
    last.remove_suffix(1);
  }
  return pieces;
}

// ---------------------------------------------------------------------------------------------
// The decision.

class Decision {
 public:
  Decision(const Reading& reading, const UsersWords& words)
      : reading_(reading), words_(words), word_count_(count_words(reading)) {
    // Every rule asks where its clause's request begins; each clause is read for it once.
    for (std::size_t i = 0; i < reading_.count; ++i) {
      if (reading_.tokens[i].clause_start) openings_[i] = read_opening(i);
    }
  }

  Reason decide() const {
    if (is_courtesy()) return Reason::Meta;
    const Reason task = task_reason();
    if (task != Reason::None) return task;
    return local_reason();
  }

 private:
  std::span<const Token> tokens() const { return reading_.all(); }
  const Token* at(std::size_t i) const { return i < reading_.count ? &reading_.tokens[i] : nullptr; }
  bool word_at(std::size_t i, std::string_view word) const { return at(i) != nullptr && at(i)->is(word); }
  bool word_in(std::size_t i, std::initializer_list<std::string_view> words) const {
    return at(i) != nullptr &&
           std::any_of(words.begin(), words.end(), [&](std::string_view w) { return at(i)->is(w); });
  }
  std::size_t word_count() const { return word_count_; }
  // A code span counts as one word: a command line named in backticks makes a question no longer.
  static std::size_t count_words(const Reading& reading) {
    return static_cast<std::size_t>(std::count_if(reading.all().begin(), reading.all().end(),
                                                  [](const Token& t) { return !t.code || t.span_start; }));
  }

  // Whether the request names a command: a program, an option, a command line in backticks, shell
  // symbols ("2>&1", "+x"), or the words "command", "flag" and the like.
  bool mentions_command() const {
    if (reading_.has_code_span) {
      for (std::size_t i = 0; i < reading_.count; ++i) {
        if (is_command_span(i)) return true;
      }
    }
    return std::any_of(tokens().begin(), tokens().end(), [](const Token& t) {
      // A code span is judged whole, above: the "$" and "+" of a regex in one are no shell.
      if (t.quoted || t.code) return false;
      const bool shell_symbol =
          t.kind == TokenKind::Symbol && t.text.find_first_of("<>|&$=+") != std::string_view::npos;
      return t.kind == TokenKind::Flag || shell_symbol || t.has(kCommand) || t.has(kCommandWord);
    });
  }

  // Whether a program is named: "git", "docker", or a command line in backticks. Narrower than
  // `mentions_command`, which shell symbols in a piece of code satisfy too.
  bool names_program_anywhere() const {
    for (std::size_t i = 0; i < reading_.count; ++i) {
      if (reading_.tokens[i].has(kCommand) || is_command_span(i)) return true;
    }
    return false;
  }

  // Whether a code span opens at `i` and holds a command line rather than code: its first word
  // names a program ("`make build`", "`go mod tidy`"), or it holds an option or a pipe ("`set -e`",
  // "`-race`"). "`fetchUser(`", "`[] + {}`" and "`Usr`" are code.
  bool is_command_span(std::size_t i) const {
    const Token* first = at(i);
    if (first == nullptr || !first->span_start || first->quoted) return false;
    if (first->kind == TokenKind::Word && (names_program(*first) || first->text == "go")) return true;
    for (std::size_t j = i; j < reading_.count && reading_.tokens[j].code && (j == i || !reading_.tokens[j].span_start);
         ++j) {
      const Token& token = reading_.tokens[j];
      if (is_option(token) || token.text == "|" || token.text == "&&" || token.text == "||") return true;
    }
    return false;
  }
  static bool names_program(const Token& token) {
    const Entry* entry = token.entry;
    return entry != nullptr && ((entry->flags & kCommand) != 0 || entry->lead == Lead::Shell ||
                                entry->lead == Lead::Make || entry->lead == Lead::Build);
  }
  // "-la", "--hard"; not an arrow ("->") or a negative number.
  static bool is_option(const Token& token) {
    if (token.kind != TokenKind::Flag) return false;
    const std::string_view name = token.text.substr(token.text[1] == '-' ? 2 : 1);
    return !name.empty() && is_letter(name.front());
  }

  std::size_t clause_start_of(std::size_t i) const {
    while (i > 0 && !reading_.tokens[i].clause_start) --i;
    return i;
  }
  // The end of the clause that starts at `start`.
  std::size_t clause_end(std::size_t start) const {
    std::size_t end = start + 1;
    while (end < reading_.count && !reading_.tokens[end].clause_start) ++end;
    return end;
  }
  // The same, running on through "to" and what follows it.
  std::size_t sentence_part_end(std::size_t start) const {
    std::size_t end = start + 1;
    while (end < reading_.count &&
           (!reading_.tokens[end].clause_start || reading_.tokens[end].is("to") || reading_.tokens[end - 1].is("to"))) {
      ++end;
    }
    return end;
  }

  // Where a clause says what it asks for, and how it asked.
  struct Opening {
    std::size_t lead = 0;
    bool how_to = false;       // "how do i", "how to", "one liner to": how to do it
    bool for_command = false;  // "one liner to", "git command to": the command that does it
  };

  // The first word of the clause starting at `start` that is not a courtesy or a preamble
  // ("please", "can you", "i need to", "how do i").
  std::size_t lead_of(std::size_t start) const { return opening_of(start).lead; }
  Opening opening_of(std::size_t start) const {
    return start < reading_.count && reading_.tokens[start].clause_start ? openings_[start] : read_opening(start);
  }
  Opening read_opening(std::size_t start) const {
    Opening opening;
    std::size_t i = start;
    for (;;) {
      if (word_in(i, {"please", "pls", "plz", "kindly", "just", "quickly", "now", "ok",       "okay", "so",
                      "also",   "hey", "hi",  "hello",  "yo",   "um",      "hmm", "actually", "lets", "and"})) {
        ++i;
      } else if (word_in(i, {"can", "could", "would", "will"}) && word_in(i + 1, {"you", "u"})) {
        i += 2;
      } else if (word_in(i, {"i", "we"}) && word_in(i + 1, {"want", "need"}) && word_in(i + 2, {"the", "a"}) &&
                 at(i + 3) && at(i + 3)->has(kReport)) {
        // "i need the list of files changed": what is wanted is a listing.
        i += 3;
      } else if (word_in(i, {"i", "we", "id"}) && word_in(i + 1, {"want", "need", "wanna", "would", "like", "have"})) {
        std::size_t to = i + 2;
        while (to < i + 6 && at(to) != nullptr && !at(to)->is("to")) ++to;
        if (!word_at(to, "to")) break;
        i = to + 1;
      } else if (word_in(i, {"need", "want", "wanna"}) && word_at(i + 1, "to")) {
        i += 2;
      } else if (word_at(i, "let") && word_in(i + 1, {"us", "me"})) {
        i += 2;
      } else if (word_in(i, {"help", "tell", "show"}) && word_at(i + 1, "me") && word_in(i + 2, {"how", "to"})) {
        i += 2;
      } else if (word_in(i, {"help", "tell", "give"}) && word_at(i + 1, "me")) {
        i += 2;
      } else if (word_at(i, "go") && word_at(i + 1, "ahead") && word_at(i + 2, "and")) {
        i += 3;
      } else if (word_at(i, "how") && word_in(i + 1, {"do", "can", "could", "would"}) && word_in(i + 2, {"i", "we"})) {
        opening.how_to = true;
        i += 3;
      } else if (word_at(i, "how") && word_at(i + 1, "to")) {
        opening.how_to = true;
        i += 2;
      } else if (const std::size_t asked = asks_for_command(i); asked > 0) {
        opening.how_to = true;
        opening.for_command = opening.for_command || !word_in(i + asked - 2, {"way"});
        i += asked;
      } else {
        break;
      }
    }
    opening.lead = i;
    return opening;
  }

  // "one liner to", "sed one-liner for", "git command to", "cmd for", "quick way to", "easiest way
  // to": a clause that opens asking how to do something with a command. Returns how many words
  // the phrase takes, or 0. A "way" needs a word before it that makes it a knack ("quick", "a").
  std::size_t asks_for_command(std::size_t start) const {
    std::size_t i = start;
    if (word_in(i, {"a", "an", "any", "some", "the"})) ++i;
    if (at(i) != nullptr && at(i)->has(kCommand)) ++i;
    const bool knack = word_in(i, {"quick", "quicker", "quickest", "easy", "easier", "easiest", "simple", "simpler",
                                   "simplest", "fast", "fastest"});
    // "the best command to" asks for a command; "the best way to" asks for advice.
    const bool fit = !knack && word_in(i, {"best", "right", "correct", "proper", "good"});
    if (knack || fit) ++i;
    if (word_at(i, "one") && word_in(i + 1, {"liner", "line", "liners"})) {
      ++i;
    } else if (!(word_in(i, {"oneliner", "one-liner", "command", "cmd", "shortcut"}) ||
                 (word_at(i, "way") && !fit && (knack || i > start)))) {
      return 0;
    }
    return word_in(i + 1, {"to", "for"}) ? i + 2 - start : 0;
  }

  // The entry of a clause's first word, read with two neighbouring letters swapped when it is not
  // a word of the lexicon as it stands.
  static const Entry* lead_entry(const Token& token) {
    if (token.entry || token.text.size() < 3 || token.text.size() > 12) return token.entry;
    std::array<char, 12> swapped;
    std::copy(token.text.begin(), token.text.end(), swapped.begin());
    for (std::size_t i = 0; i + 1 < token.text.size(); ++i) {
      std::swap(swapped[i], swapped[i + 1]);
      const Entry* entry = look_up(std::string_view(swapped.data(), token.text.size()));
      std::swap(swapped[i], swapped[i + 1]);
      if (entry && (entry->lead != Lead::None || (entry->flags & (kCommand | kQuestion)) != 0)) return entry;
    }
    return nullptr;
  }

  bool holds_word(std::size_t from, std::size_t to, std::string_view word) const {
    for (std::size_t i = from; i < to && i < reading_.count; ++i) {
      if (reading_.tokens[i].is(word)) return true;
    }
    return false;
  }
  // Whether any unquoted word of [from, to) has `flag`.
  bool any_in(std::size_t from, std::size_t to, Flag flag) const {
    for (std::size_t i = from; i < to && i < reading_.count; ++i) {
      if (reading_.tokens[i].has(flag)) return true;
    }
    return false;
  }
  // Whether [from, to) names a file or a path, or (with `options`) holds an option such as -rf.
  bool any_path_in(std::size_t from, std::size_t to, bool options = false) const {
    for (std::size_t i = from; i < to && i < reading_.count; ++i) {
      const TokenKind kind = reading_.tokens[i].kind;
      if (kind == TokenKind::Path || (options && kind == TokenKind::Flag)) return true;
    }
    return false;
  }
  // The kind of file that a path of [from, to) names by its extension ("client.go", "*.py", "all .md
  // files"), if any: a file of source code, whose contents are code though it is a file too, or a
  // file of another kind ("notes.txt", "package.json"). A folder ("src/") names neither.
  enum class FileKind : std::uint8_t { Source, Other };
  bool names_file(std::size_t from, std::size_t to, FileKind kind) const {
    for (std::size_t i = from; i < to && i < reading_.count; ++i) {
      const Token& token = reading_.tokens[i];
      if (token.kind != TokenKind::Path || token.quoted) continue;
      const std::size_t dot = token.text.rfind('.');
      if (dot == std::string_view::npos || dot + 1 == token.text.size() ||
          token.text.find('/', dot) != std::string_view::npos) {
        continue;
      }
      const std::string_view extension = token.text.substr(dot + 1);
      const bool source = std::find(std::begin(kSourceExtensions), std::end(kSourceExtensions), extension) !=
                          std::end(kSourceExtensions);
      if (source == (kind == FileKind::Source)) return true;
    }
    return false;
  }
  bool any_source_in(std::size_t from, std::size_t to) const { return names_file(from, to, FileKind::Source); }
  bool names_a_file(std::size_t from, std::size_t to) const {
    return names_file(from, to, FileKind::Source) || names_file(from, to, FileKind::Other);
  }
  // The same, and none of them a file of code: a source file or a build file such as a Makefile,
  // for an operation that changes or makes what is in them.
  bool names_only_data(std::size_t from, std::size_t to, bool options) const {
    return names_only_shell_objects(from, to, options) && !names_code(from, to);
  }
  // Whether the operation of [from, to) is on files, branches and the like, and on no part of a
  // program, or on a file's mode ("make the script executable"): a shell operation, not a code
  // change. A place named after "in" or "under" is where the operation happens, not what it
  // works on ("convert the promise chains in src/").
  bool names_only_shell_objects(std::size_t from, std::size_t to, bool options) const {
    if (any_in(from, to, kPermission)) return true;
    if (any_in(from, to, kCodeObject)) return false;
    for (std::size_t i = from; i < to && i < reading_.count; ++i) {
      if (word_in(i, {"in", "inside", "under", "within", "across", "throughout"})) return false;
      const Token& token = reading_.tokens[i];
      if (token.has(kShellObject) || token.kind == TokenKind::Path || (options && token.kind == TokenKind::Flag)) {
        return true;
      }
    }
    return false;
  }

  // Whether a conversion or a replacement works on data files ("convert notes.md to pdf", "replace
  // foo with bar in config.yaml") rather than code ("replace moment.js with date-fns", "convert
  // the promise chains in src/", "convert this repo to typescript", a Dockerfile). Where a place is
  // named, the place decides: a file of data, not a folder or a part of the program.
  bool transforms_data(std::size_t from, std::size_t to) const {
    std::size_t place = from;
    while (place < to && place < reading_.count && !word_in(place, {"in", "inside", "within"})) ++place;
    if (names_code(from, place) || any_in(from, to, kWholeProject)) return false;
    if (place < to && place < reading_.count) {
      return names_only_data(place + 1, to, false) && names_a_file(place + 1, to);
    }
    return names_only_data(from, to, true);
  }
  bool names_code(std::size_t from, std::size_t to) const {
    return any_in(from, to, kCodeObject) || any_in(from, to, kBuildFile) || any_source_in(from, to);
  }

  // "upgrade pip", "update brew": the lead and a program, nothing more.
  bool names_only_a_program(std::size_t lead, std::size_t end) const {
    return end - lead == 2 && at(lead + 1)->has(kCommand);
  }

  // What the first word of a clause makes of it: a task reason, Shell, or nothing.
  Reason lead_reason(std::size_t lead) const {
    const Token* token = at(lead);
    if (token == nullptr || !token->signals()) return Reason::None;
    // "bring up the compose stack", "tear down the cluster": starting and stopping what runs.
    if ((token->is("bring") && word_in(lead + 1, {"up", "down"})) || (token->is("tear") && word_at(lead + 1, "down"))) {
      return Reason::Shell;
    }
    const Entry* entry = lead_entry(*token);
    if (entry == nullptr) return Reason::None;
    const std::size_t end = clause_end(lead);
    switch (entry->lead) {
      case Lead::Shell:
        // "look at the login page", "look into the timeouts": a review; "look for" is a search, and
        // "look at the Makefile" or "at the logs" reads a file of the workspace.
        if (token->text == "look" && word_in(lead + 1, {"at", "into", "over", "through"})) {
          const bool reads_a_file = word_at(lead + 1, "at") && names_only_shell_objects(lead + 2, end, false) &&
                                    !any_source_in(lead + 2, end);
          return reads_a_file ? Reason::Shell : Reason::Review;
        }
        // "check the api handlers for missing auth checks" or "the dockerfile for bad practices"
        // examines code; "check the logs for errors" reads a file.
        if (token->text == "check" && holds_word(lead + 1, end, "for") &&
            (names_code(lead + 1, end) || any_in(lead + 1, end, kCodeObject))) {
          return Reason::Review;
        }
        // "pull the shared logic out of the report classes" extracts code; "pull" alone is git.
        if (token->text == "pull" && holds_word(lead + 1, end, "out")) return Reason::Refactor;
        // "switch to main", "switch branches": git; "switch them to date-fns", "switch the app to
        // dark mode": a change to the code.
        if (token->text == "switch" && !word_in(lead + 1, {"to", "back", "branch", "branches", "over"}) &&
            holds_word(lead + 1, end, "to")) {
          return Reason::Migration;
        }
        return Reason::Shell;
      case Lead::FileOp:
        // "copy the config to config.bak": the target counts as much as the source.
        return names_only_shell_objects(lead + 1, sentence_part_end(lead), true) ? Reason::Shell : Reason::Refactor;
      case Lead::Transform:
        return transforms_data(lead + 1, sentence_part_end(lead)) ? Reason::Shell : Reason::Refactor;
      case Lead::Create:
        // "create an empty file named notes.txt" makes a file; "write a Makefile" writes code, and
        // "add a dark/light toggle" names no file, only a slash. "update brew" updates a program.
        if (names_only_a_program(lead, end)) return Reason::Shell;
        // "write a github action that comments the coverage diff": what is made is said to do
        // something, which only a program does; "a file that contains hello" only holds text.
        if (describes_behaviour(lead + 1, end)) return Reason::Feature;
        return names_only_data(lead + 1, end, false) &&
                       (any_in(lead + 1, end, kShellObject) || names_a_file(lead + 1, end))
                   ? Reason::Shell
                   : Reason::Feature;
      case Lead::Build:
        return word_in(lead + 1, {"a", "an", "me", "us", "new", "some"}) ? Reason::Feature : Reason::Shell;
      case Lead::Make:
        if (end - lead == 1 ||
            (end - lead == 2 && word_in(lead + 1, {"all", "clean", "install", "test", "tests", "build", "check", "run",
                                                   "dev", "release", "lint", "format", "dist", "docs", "help"}))) {
          return Reason::Shell;
        }
        return names_only_shell_objects(lead + 1, end, false) ? Reason::Shell : Reason::Feature;
      case Lead::Migration:
        // "port 3000 is taken" names a port; "port the scripts to go" moves code; "upgrade pip"
        // updates a program of the machine.
        if (at(lead + 1) != nullptr && at(lead + 1)->kind == TokenKind::Number) return Reason::None;
        return names_only_a_program(lead, end) ? Reason::Shell : Reason::Migration;
      case Lead::Design:
        return Reason::Design;
      case Lead::Performance:
        return Reason::Performance;
      case Lead::Steps:
        return Reason::Steps;
      case Lead::None:
        break;
    }
    if (entry->flags & kCommand) return Reason::Shell;
    // "go test ./...", "go build": the Go tool; "go through the code" is no command.
    if (token->text == "go" && word_in(lead + 1, {"test", "build", "run", "mod", "get", "vet", "fmt", "install",
                                                  "generate", "version", "env", "work", "tool"})) {
      return Reason::Shell;
    }
    return Reason::None;
  }

  static bool is_task(Reason reason) { return reason != Reason::None && reason < Reason::Shell; }

  Reason task_reason() const {
    Reason found = Reason::None;
    const auto note = [&](Reason reason) {
      if (is_task(reason) && (found == Reason::None || reason < found)) found = reason;
    };
    const bool command = mentions_command();
    const bool program = names_program_anywhere();
    // "what is the flag to make grep recursive", "sed one liner to replace foo with bar": in a
    // question about a command, what follows "to" says what the command does, not what to build.
    const Opening opening = first_opening();
    const bool command_question = command && (opening.for_command || is_question(opening.lead));
    for (std::size_t i = 0; i < reading_.count; ++i) {
      const Token& token = reading_.tokens[i];
      if (!token.signals()) continue;
      // "whats a good folder structure", "a good name for": advice asked for, as "best" asks it.
      if (token.is("good") && word_in(i - 1, {"a", "any"}) && !command) note(Reason::Design);
      // A word before a file, a folder or a log inside a clause names it: the design folder, the
      // error log.
      const Token* next = at(i + 1);
      if (!token.clause_start && next && next->has(kShellObject)) continue;
      if (token.entry) {
        if (is_task(token.entry->anywhere) && !means_no_task_here(i, command, program)) note(token.entry->anywhere);
        // "the tests dont run", "it doesnt pick up my changes"; "dont run the e2e tests" is an order.
        if ((token.entry->flags & kNegation) && next && next->has(kWorks) && lead_of(clause_start_of(i)) != i) {
          note(Reason::Failure);
        }
        if ((token.entry->flags & kMoveFrom) && moves_from_to(i)) note(Reason::Migration);
      }
      if (complains_of_duration(i)) note(Reason::Performance);
      // "keeps stopping at the same commit", "keeps disconnecting": something that goes wrong again
      // and again.
      if (word_in(i, {"keep", "keeps", "kept"}) && at(i + 1) && at(i + 1)->signals() &&
          at(i + 1)->text.ends_with("ing")) {
        note(Reason::Failure);
      }
      if (token.is("clean") && word_at(i + 1, "up")) note(Reason::Refactor);
      if (token.is("set") && word_at(i + 1, "up") && !tells_where_set_up(i)) note(Reason::Feature);
      // "does this look right", "looks ok to me?"
      // "what do you think", "your thoughts": an opinion asked for.
      if (token.is("think") && i > 0 && at(i - 1)->has(kYou)) note(Reason::Design);
      // "how would you structure", "what would you do": the assistant's opinion on a piece of work.
      if (word_in(i, {"would", "wouldnt"}) && at(i + 1) && at(i + 1)->has(kYou) && i > 0 &&
          word_in(i - 1, {"how", "what", "which", "where", "whats"})) {
        note(Reason::Design);
      }
      if ((token.is("look") || token.is("looks")) &&
          word_in(i + 1, {"ok", "okay", "good", "right", "fine", "correct", "sane", "reasonable", "alright"})) {
        note(Reason::Review);
      }
      if (!command && explains(i)) note(Reason::Explanation);
      if (token.clause_start) {
        const Reason lead = lead_reason(lead_of(i));
        const bool edit = lead == Reason::Feature || lead == Reason::Refactor;
        if (!(command_question && (i > 0 || opening.for_command) && edit)) note(lead);
      }
    }
    if (words_.fenced_bytes > 0) note(Reason::Pasted);
    if (reading_.list_items >= 2) note(Reason::Steps);
    const bool several_sentences = reading_.sentences + 1 >= 3 && word_count() >= kSeveralSentencesWords;
    if (reading_.overflow || word_count() > kLongWords || several_sentences) note(Reason::Long);
    return found;
  }

  // Whether a task word, where it stands, asks for no task: an advice or explanation word in a
  // question about a command, "safe" about a program, a "why" about a command line, a task told not
  // to be done, a failure that names results to show, a word that leads a shell operation.
  bool means_no_task_here(std::size_t i, bool command, bool program) const {
    const std::uint32_t flags = reading_.tokens[i].entry->flags;
    return ((flags & kSoft) && command) || ((flags & kRisk) && program) || asks_why_of_command(i) || told_not_to(i) ||
           names_a_result(i) || names_a_fix(i) || compares_workspace(i) || supposes_failure(i) || is_subcommand(i) ||
           leads_shell_work(i);
  }

  // "tell me if it fails", "dont change anything if they fail": a failure supposed, not one met.
  bool supposes_failure(std::size_t i) const {
    if (!reading_.tokens[i].has(kResult)) return false;
    for (std::size_t j = i; j > 0 && i - j < 3; --j) {
      if (word_in(j - 1, {"if", "whether", "unless"})) return true;
    }
    return false;
  }

  // "npm audit", "cargo fix", "npm audit fix": a task word right after a program, or after such a
  // subcommand, names the program's subcommand, unless it tells of a failure ("pytest fails").
  bool is_subcommand(std::size_t i) const {
    const Token& token = reading_.tokens[i];
    if (i == 0 || token.clause_start || token.entry == nullptr || !is_task(token.entry->anywhere)) return false;
    if (token.entry->anywhere == Reason::Failure && !token.is("fix")) return false;
    const Token& before = reading_.tokens[i - 1];
    return before.has(kCommand) || (before.signals() && is_subcommand(i - 1));
  }

  // A word that opens its clause as a shell operation means that operation, not its other sense:
  // "compare my branch with main" is a diff, not advice.
  bool leads_shell_work(std::size_t i) const {
    return lead_of(clause_start_of(i)) == i && lead_reason(i) == Reason::Shell;
  }

  // "set up sentry" is a feature; "where is the logger set up", "the db is set up in db.ts" and
  // "where do we set up the routes" ask or tell where something was.
  bool tells_where_set_up(std::size_t i) const {
    const std::size_t start = clause_start_of(i);
    if (word_in(lead_of(start), {"where", "wheres"})) return true;
    for (std::size_t j = start; j < i; ++j) {
      if (word_in(j, {"is", "are", "was", "were", "gets", "got", "been", "its", "thats"})) return true;
    }
    return false;
  }

  // "takes 10 minutes", "took 4s", "takes forever", "takes way too long": how long something runs,
  // told as a complaint, asks for performance work.
  bool complains_of_duration(std::size_t i) const {
    if (!word_in(i, {"take", "takes", "taking", "took"})) return false;
    std::size_t j = i + 1;
    if (word_in(j, {"about", "like", "over", "almost", "around", "nearly", "roughly", "more", "than"})) ++j;
    if (word_at(j, "than")) ++j;
    if (word_in(j, {"forever", "ages", "minutes", "hours"})) return true;
    if (word_in(j, {"so", "too", "way"})) {
      while (word_in(j, {"so", "too", "way"})) ++j;
      return word_at(j, "long");
    }
    const Token* amount = at(j);
    if (amount == nullptr) return false;
    const std::string_view text = amount->text;
    const std::size_t digits = text.find_first_not_of("0123456789.");
    if (digits == 0) return false;
    // "4s", "10min" in one token, or "10 minutes" in two.
    const std::string_view unit =
        digits == std::string_view::npos ? (at(j + 1) ? at(j + 1)->text : "") : text.substr(digits);
    return std::find(std::begin(kDurationUnits), std::end(kDurationUnits), unit) != std::end(kDurationUnits);
  }

  // "dont fix anything", "do not refactor", "without fixing", "ill fix it myself": a task word told
  // not to be done, or left to the user. Only these count: "it didnt fix the crash" still tells of
  // a failure.
  bool told_not_to(std::size_t i) const {
    std::size_t j = i;
    while (j > 0 && i - j < 3 && word_in(j - 1, {"just", "even", "try", "to", "yet", "bother", "need"})) --j;
    if (j == 0) return false;
    if (word_in(j - 1, {"dont", "never", "without", "ill"})) return true;
    if (j > 1 && word_in(j - 1, {"will", "can"}) && word_in(j - 2, {"i", "we"})) return true;
    return j > 1 && word_at(j - 1, "not") && word_at(j - 2, "do");
  }

  // "the login fix", "a fix for the crash": a change named, not a failure to fix (the crash still
  // counts).
  bool names_a_fix(std::size_t i) const {
    if (!word_in(i, {"fix", "fixes"})) return false;
    const auto determiner = [&](std::size_t j) {
      return word_in(j, {"the", "a", "this", "that", "my", "our", "your", "their", "its", "his", "her"});
    };
    return determiner(i - 1) || (i > 1 && determiner(i - 2) && at(i - 1)->signals() && !at(i - 1)->entry);
  }

  // "this branch vs main", "src/a.ts versus src/b.ts": two parts of the workspace set side by side
  // is a diff, not advice.
  bool compares_workspace(std::size_t i) const {
    if (!word_in(i, {"vs", "versus"}) || i == 0) return false;
    const Token& before = reading_.tokens[i - 1];
    return before.has(kShellObject) || (before.kind == TokenKind::Path && !before.quoted);
  }

  // "list the failing tests", "show the last 20 errors", "which tests failed", "run the tests with
  // coverage": in a clause that asks for a listing or a run, a failure word a few words after "the"
  // or "which" names the results to show. A failure told about ("the build which fails with ...",
  // "errors since the merge", "keeps failing") is not a result to list.
  bool names_a_result(std::size_t i) const {
    if (!reading_.tokens[i].has(kResult)) return false;
    bool after_determiner = false;
    for (std::size_t j = i; j > 0 && i - j < 3 && !after_determiner; --j) {
      after_determiner = word_in(j - 1, {"the", "all", "any", "only", "which", "what", "of", "many", "with"});
    }
    if (!after_determiner) return false;
    if (word_in(i - 1, {"keeps", "keep", "still", "always", "sometimes", "randomly"}) ||
        word_in(i + 1, {"with", "because", "since", "after", "when", "every", "randomly", "sometimes"})) {
      return false;
    }
    const std::size_t start = clause_start_of(i);
    const std::size_t lead = lead_of(start);
    const bool told = lead >= 2 && word_in(lead - 2, {"tell", "show"}) && word_at(lead - 1, "me");
    const bool which = word_at(lead, "which") && i - lead <= 3;
    return told || which || (at(lead) != nullptr && at(lead)->has(kReport));
  }

  // "why does `ls | wc -l` give a different number", "why does `git diff` show nothing": a "why"
  // about what a command line in backticks prints asks how the command behaves, not about a
  // failure. What it does to the workspace ("why does `docker compose up` recreate the db"), a
  // failure word beside it, and what happens again and again ("every time") tell of trouble.
  bool asks_why_of_command(std::size_t i) const {
    if (!word_in(i, {"why", "whys"}) || !word_in(i + 1, {"does", "do", "did", "doesnt", "dont", "is", "would"}) ||
        !is_command_span(i + 2)) {
      return false;
    }
    std::size_t verb = i + 3;
    while (verb < reading_.count && reading_.tokens[verb].code && !reading_.tokens[verb].span_start) ++verb;
    if (at(verb) == nullptr || !at(verb)->has(kPrints)) return false;
    const std::size_t start = clause_start_of(i);
    for (std::size_t j = start; j < clause_end(start); ++j) {
      if (word_in(j, {"every", "each", "always", "anymore", "suddenly", "randomly", "sometimes", "still"})) {
        return false;
      }
    }
    return true;
  }

  // A relative clause in [from, to) that says what something does: "that" or "which", then a
  // word that is no verb of holding or being.
  bool describes_behaviour(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i + 1 < to && i + 1 < reading_.count; ++i) {
      if (!word_in(i, {"that", "which"})) continue;
      const Token& next = reading_.tokens[i + 1];
      if (next.is_word() && !word_in(i + 1, {"contains", "contain", "has", "have", "holds", "hold", "says", "is", "are",
                                             "was", "were", "i", "we", "you", "u", "the", "a", "an", "my", "our"})) {
        return true;
      }
    }
    return false;
  }

  // "how does the scheduler decide", "walk me through", "what happens when": how the code works.
  bool explains(std::size_t i) const {
    if (word_at(i, "how") && word_in(i + 1, {"does", "do", "is", "are"}) && !word_in(i + 2, {"i", "we", "you", "u"})) {
      return true;
    }
    if (word_at(i, "walk") && word_in(i + 1, {"me", "us"}) && word_at(i + 2, "through")) return true;
    if (word_at(i, "what") && word_in(i + 1, {"happens", "happened"})) return true;
    // "what does the retry logic in client.go do": what a piece of the program does. A question
    // that also names a file of another kind ("the build script in package.json") asks what to run.
    if (word_at(i, "what") && word_in(i + 1, {"does", "do"})) {
      const std::size_t end = clause_end(clause_start_of(i));
      const bool names_code = any_in(i, end, kCodeObject) || any_source_in(i, end);
      return names_code && !any_in(i, end, kShellObject) && !names_file(i, end, FileKind::Other);
    }
    // "how the auth middleware works", "show me how the cache works"
    if (word_at(i, "how") && !word_in(i + 1, {"do", "can", "could", "would", "to", "many", "much"})) {
      for (std::size_t j = i + 1; j < i + 8 && j < reading_.count; ++j) {
        if (word_in(j, {"works", "work"})) return true;
      }
    }
    return false;
  }

  // A verb of moving followed, in its sentence, by "from" and then "to" or "into".
  bool moves_from_to(std::size_t i) const {
    bool from = false;
    for (std::size_t j = i + 1; j < reading_.count; ++j) {
      const Token& token = reading_.tokens[j];
      if (token.clause_start && !token.is("to") && !token.is("and")) {
        // Only "to" continues the same thought; a new clause of another kind ends the search.
        if (!from) return false;
      }
      if (token.is("from")) from = true;
      if (from && (token.is("to") || token.is("into"))) return true;
    }
    return false;
  }

  // The first clause that is more than a greeting.
  Opening first_opening() const {
    std::size_t start = 0;
    while (start < reading_.count) {
      const std::size_t end = clause_end(start);
      bool greeting_only = any_in(start, end, kGreeting);
      for (std::size_t i = start; i < end; ++i) {
        greeting_only = greeting_only && (reading_.tokens[i].has(kGreeting) || reading_.tokens[i].has(kCourtesy));
      }
      if (!greeting_only) break;
      start = end;
    }
    return opening_of(start);
  }

  bool is_question(std::size_t lead) const { return reading_.ends_with_question_mark || opens_question(lead); }

  // A command line: a word, then options and paths ("lsa -la", "tsc --noEmit").
  bool is_command_line() const {
    if (reading_.count > 6 || !reading_.tokens[0].is_word()) return false;
    const auto option = [](const Token& t) { return t.kind == TokenKind::Flag && !t.quoted; };
    return std::any_of(tokens().begin(), tokens().end(), option);
  }

  Reason local_reason() const {
    const Opening opening = first_opening();
    const std::size_t lead = opening.lead;
    if (word_count() <= kShortRequestWords && lead_reason(lead) == Reason::Shell) {
      return opening.how_to ? Reason::Command : Reason::Shell;
    }
    const bool question = opening.how_to || is_question(lead);
    if (!question && is_command_line()) return Reason::Shell;
    if (is_meta(lead)) return Reason::Meta;
    if (!question || word_count() > kShortQuestionWords) return Reason::None;
    if (mentions_command()) return Reason::Command;
    // A question about files or branches, asked on its own or beside shell requests ("check if
    // local is ahead of origin"): a sentence of another kind beside it ("i changed the retry
    // logic") makes it a question about the user's work.
    if (reading_.sentences > 0 && !later_sentences_are_shell()) return Reason::None;
    if (names_workspace() || asks_what_exists(lead) || asks_where_the_user_is()) return Reason::Workspace;
    // "where is X defined", "which tests cover the payments module", "how many files", "how much
    // disk space": a part of the program looked up.
    if (word_in(lead, {"where", "wheres"})) return Reason::Workspace;
    if (word_at(lead, "which") && any_in(lead, reading_.count, kCodeObject)) return Reason::Workspace;
    if (word_at(lead, "how") && word_in(lead + 1, {"many", "much", "big", "large", "old"})) return Reason::Workspace;
    return Reason::None;
  }

  // Whether the request names a part of the workspace: a file, a branch, a path, the working tree,
  // or how a branch or a program stands ("is the dev server still running", but not "running out
  // of memory").
  bool names_workspace() const {
    for (std::size_t i = 0; i < reading_.count; ++i) {
      const Token& token = reading_.tokens[i];
      if (token.has(kShellObject) || token.kind == TokenKind::Path) return true;
      if (token.has(kState) && !word_at(i + 1, "out")) return true;
      if (token.is("working") && word_in(i + 1, {"tree", "copy"})) return true;
      // "is postgres up", "is the api down?"
      if (word_in(i, {"up", "down"}) && i + 1 == reading_.count && word_in(0, {"is", "are"})) return true;
    }
    return false;
  }

  // "which user am i", "what directory am i in", "which account am i logged in as".
  bool asks_where_the_user_is() const {
    for (std::size_t i = 0; i + 1 < reading_.count; ++i) {
      if (word_at(i, "am") && word_at(i + 1, "i") &&
          (i + 2 == reading_.count || word_in(i + 2, {"in", "on", "using", "logged", "running", "connected"}))) {
        return true;
      }
    }
    return false;
  }

  // "is there a test for the login handler", "do we have a retry helper": whether the workspace
  // holds something.
  bool asks_what_exists(std::size_t lead) const {
    return (word_in(lead, {"is", "are"}) && word_at(lead + 1, "there")) ||
           (word_in(lead, {"do", "does"}) && word_in(lead + 1, {"we", "i", "it", "this"}) && word_at(lead + 2, "have"));
  }

  // "clear this conversation", "start a new session", "whats the context length": the
  // conversation itself, not a session or a chat of the user's program ("session storage").
  bool manages_the_conversation() const {
    for (std::size_t i = 0; i < reading_.count; ++i) {
      if (!reading_.tokens[i].has(kConversation)) continue;
      if (word_in(i - 1, {"this", "current"}) || word_in(i + 1, {"length", "window", "size", "limit"})) return true;
      const std::size_t start = clause_start_of(i);
      for (std::size_t j = start; j < clause_end(start); ++j) {
        if (word_in(j,
                    {"clear", "reset", "restart", "start", "new", "end", "forget", "summarize", "compact", "wipe"})) {
          return true;
        }
      }
    }
    return false;
  }

  // Whether the word at `i` opens a question ("what", "can", "is"), read with a typo too.
  bool opens_question(std::size_t i) const {
    const Token* token = at(i);
    const Entry* entry = token && token->signals() ? lead_entry(*token) : nullptr;
    return entry != nullptr && (entry->flags & kQuestion) != 0;
  }

  // Whether every sentence after the first asks for shell work ("fetch and check") or only names
  // what the question is about ("src/app.ts:120").
  bool later_sentences_are_shell() const {
    for (std::size_t i = 1; i < reading_.count; ++i) {
      if (!reading_.tokens[i].sentence_start) continue;
      std::size_t end = i + 1;
      while (end < reading_.count && !reading_.tokens[end].sentence_start) ++end;
      const bool reference_only = std::none_of(reading_.tokens.begin() + static_cast<std::ptrdiff_t>(i),
                                               reading_.tokens.begin() + static_cast<std::ptrdiff_t>(end),
                                               [](const Token& t) { return t.signals(); });
      if (!reference_only && lead_reason(lead_of(i)) != Reason::Shell) return false;
    }
    return true;
  }

  // "thanks", "thank you so much", "good morning", "thanks, that fixed it": nothing but courtesy,
  // whatever its words would mean in a request.
  bool is_courtesy() const {
    bool greetings_only = reading_.count > 0 && reading_.count <= 6 && any_in(0, reading_.count, kGreeting);
    for (const Token& token : tokens())
      greetings_only = greetings_only && (token.has(kGreeting) || token.has(kCourtesy));
    return greetings_only;
  }

  // Questions about the assistant itself, and the conversation's own management.
  bool is_meta(std::size_t lead) const {
    if (reading_.count == 0) return false;
    // "which llm is this", "are you an ai", "what model is this"
    if (is_question(lead) && reading_.count <= 10 && any_in(0, reading_.count, kAssistantKind)) return true;
    if (is_question(lead) && reading_.count <= 5 && any_in(0, reading_.count, kModel) &&
        (any_in(0, reading_.count, kYou) || word_in(reading_.count - 1, {"this", "here", "running"}))) {
      return true;
    }
    if (any_in(0, reading_.count, kYour)) return true;
    if (manages_the_conversation() || (word_at(lead, "start") && word_at(lead + 1, "over"))) return true;
    if (word_in(lead, {"who", "whos"}) && !any_in(0, reading_.count, kShellObject) && !any_path_in(0, reading_.count)) {
      return true;
    }
    // "what can you do", "are you gpt-4", "do you remember": the assistant asked about itself, in
    // a clause that opens with a question and refers to no piece of work ("can you do that").
    for (std::size_t start = 0; start < reading_.count; start = clause_end(start)) {
      const std::size_t end = clause_end(start);
      // "can you ...", or "hey what can you do" past its greeting.
      if (!opens_question(start) && !opens_question(lead_of(start))) continue;
      bool addressed = false;
      bool refers_to_work = false;
      for (std::size_t i = start; i < end; ++i) {
        addressed = addressed || reading_.tokens[i].has(kYou);
        refers_to_work = refers_to_work || word_in(i, {"that", "this", "it", "these", "those", "same", "them"});
      }
      if (addressed && !refers_to_work) return true;
    }
    return false;
  }

  const Reading& reading_;
  const UsersWords& words_;
  const std::size_t word_count_;
  std::array<Opening, kMaxTokens> openings_{};  // of the tokens that start a clause
};

struct Outcome {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::string_view reason;  // the one word kept as `sub_intent`; none for UNKNOWN
};

Outcome outcome_of(Reason reason) {
  switch (reason) {
    case Reason::Failure:
      return {Intent::Debug, 0.9f, "A failure to investigate", "failure"};
    case Reason::Review:
      return {Intent::Review, 0.9f, "A review", "review"};
    case Reason::Design:
      return {Intent::Architecture, 0.9f, "A design question", "design"};
    case Reason::Migration:
      return {Intent::Architecture, 0.9f, "A migration", "migration"};
    case Reason::Refactor:
      return {Intent::Architecture, 0.9f, "A refactoring", "refactor"};
    case Reason::Performance:
      return {Intent::Review, 0.9f, "Performance work", "performance"};
    case Reason::Feature:
      return {Intent::Architecture, 0.9f, "A feature to build", "feature"};
    case Reason::Explanation:
      return {Intent::Exploration, 0.9f, "An explanation of code", "explanation"};
    case Reason::Steps:
      return {Intent::Architecture, 0.85f, "Several steps", "steps"};
    case Reason::Pasted:
      return {Intent::Architecture, 0.8f, "Pasted code or output to work on", "pasted"};
    case Reason::Long:
      return {Intent::Architecture, 0.8f, "A long request", "long"};
    case Reason::Shell:
      return {Intent::Shell, 0.9f, "A shell or git request", "shell"};
    case Reason::Command:
      return {Intent::Shell, 0.9f, "A question about a command", "command"};
    case Reason::Meta:
      return {Intent::Meta, 0.9f, "A question about the assistant", "meta"};
    case Reason::Workspace:
      return {Intent::Shell, 0.85f, "A question about the workspace", "workspace"};
    case Reason::None:
      break;
  }
  return {Intent::Unknown, 0.3f, "No shell-like or meta request recognised", ""};
}

}  // namespace

IntentClassification AssistantClassifier::classify(std::span<const ChatMessage> messages) {
  const UsersWords words = users_words(messages);
  Reading reading;
  Tokenizer tokenizer(reading);
  for (const std::string_view piece : unquoted_whole(words)) {
    if (!reading.overflow) tokenizer.read(piece);
  }
  for (auto piece = words.pieces.rbegin(); piece != words.pieces.rend(); ++piece) {
    const auto last = piece->find_last_not_of(" \t\r\n\"");
    if (last == std::string_view::npos) continue;
    reading.ends_with_question_mark = (*piece)[last] == '?';
    break;
  }

  Outcome outcome{Intent::Unknown, 0.3f, "No words of the user's found", ""};
  if (reading.count > 0 || words.fenced_bytes > 0) outcome = outcome_of(Decision(reading, words).decide());
  logging::intent().debug(
      "Assistant classifier: {} bytes of the user's words ({} tagged, {} fenced left out) -> {} ({})", words.length,
      words.tagged_bytes, words.fenced_bytes, outcome.intent, outcome.reasoning);
  std::optional<std::string> reason;
  if (!outcome.reason.empty()) reason = std::string(outcome.reason);
  return IntentClassification{outcome.intent, outcome.confidence, std::string(outcome.reasoning), std::move(reason)};
}

IntentClassification fast_classification(const RoutingConfig& routing, std::span<const ChatMessage> messages) {
  if (routing.fast_classifier_kind() == FastClassifierKind::Assistant) return AssistantClassifier::classify(messages);
  return FastClassifier::classify_fast(messages);
}

}  // namespace quorvant
