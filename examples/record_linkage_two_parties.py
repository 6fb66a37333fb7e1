"""Record linkage between two parties, each a process of its own that exchanges files with the other.

Each party holds a table of people and a secret that never leaves its process. They find the people both
tables hold, exactly or with similar names, without showing each other any record: every field is hashed
and encrypted under the party's own secret, then under the other's, and only the doubly encrypted values
are compared. Each party learns which of its own records have a partner, nothing else.

    python record_linkage_two_parties.py                      # the whole run, checked
    python record_linkage_two_parties.py party A <directory>  # one party (the run starts these)

Without arguments the script starts party A and party B as two processes of itself, which exchange their
messages as files in a temporary directory, and checks their results: the planted tables
(examples/data/party_a.csv and party_b.csv) hold the same 12 people as records 1 to 12 (some names
spelled differently: Jonathan and Jonathon, Mary-Ann Lee and mary ann LEE), and every other record has
no partner. It exits 1 when a party's matches differ.

The rules run in turn: first name, last name and date of birth equal; then date of birth equal and both
names similar (shingles of 3 characters). Party A chooses the configuration and sends it to B first.
"""

import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("KESTROVA_RESOURCES_DIR", os.path.join(ROOT, "resources"))
sys.path.append(os.path.join(os.environ.get("KESTROVA_BUILD_DIR") or os.path.join(ROOT, "build"), "python"))
import _pykestrova_cppwrappers as k  # noqa: E402

from _file_exchange import receive, run_parties, send  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
TABLES = {"A": os.path.join(DATA, "party_a.csv"), "B": os.path.join(DATA, "party_b.csv")}
# The planted answer: record ids (the first column) that have a partner in the other table.
PLANTED = set(range(1, 13))


def configuration():
    """The columns of both tables, the name column (nicknames are read as full names) and the banding."""
    c = k.RecordLinkageConfig()
    c.set_records_fields(["id", "first", "last", "dob"], "first")
    c.set_num_bands_and_size_bands(20, 1)
    return c


def rules(config):
    exact = k.RecordLinkageRule(config)
    for field in ("first", "last", "dob"):
        exact.set_field(field, k.RL_RULE_EQUAL)
    similar = k.RecordLinkageRule(config)
    similar.set_field("dob", k.RL_RULE_EQUAL)
    similar.set_field("first", k.RL_RULE_SIMILAR, shingles_weight=1, shingles_size=3)
    similar.set_field("last", k.RL_RULE_SIMILAR, shingles_weight=1, shingles_size=3)
    return [exact, similar]


def party(me, directory):
    other = "B" if me == "A" else "A"
    if me == "A":
        config = configuration()
        send(directory, "config", config.save_to_buffer())
    else:
        config = k.RecordLinkageConfig()
        config.load_from_buffer(receive(directory, "config"))
    manager = k.RecordLinkageManager(config)
    manager.init_records_from_file(TABLES[me], -1)

    def exchange(step, package):
        """Sends my package of this step and returns the other party's, as a package of the same rule."""
        send(directory, f"{me}-{step}", package.save_to_buffer())
        theirs = k.RecordLinkagePackage(package)
        theirs.load_from_buffer(receive(directory, f"{other}-{step}"))
        return theirs

    for r, rule in enumerate(rules(config)):
        manager.set_current_rule(rule)
        for kind in ("equal", "similar"):
            # A rule without similar fields has no similar step (and likewise for equal fields).
            if manager.get_next_expected_function_name() != f"encryptFieldsFor{kind.capitalize()}Rule":
                continue
            mine = getattr(manager, f"encrypt_fields_for_{kind}_rule")()
            theirs = exchange(f"rule{r}-{kind}", mine)
            # The other party's values, encrypted under my secret too, go back to it.
            manager.apply_secret_key_to_records(theirs)
            mine_twice = exchange(f"rule{r}-{kind}-keyed", theirs)
            getattr(manager, f"match_records_by_{kind}_rule")(mine_twice, theirs)
    sys.stdout.flush()
    # Prints the counts, then "Record: <the record as read>" for each record with one partner.
    matched, blocked = manager.report_matched_records(False)
    print(f"Party {me}: {matched} matched, {blocked} blocked", flush=True)


def matched_ids(output):
    """The ids of the records a party reported as matched."""
    return {int(line[len("Record: "):].split(",")[0]) for line in output.splitlines() if line.startswith("Record: ")}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "party":
        party(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as directory:
        outputs = run_parties(os.path.abspath(__file__), ["A", "B"], directory)
    ok = True
    for name, output in outputs.items():
        found = matched_ids(output)
        print(f"Party {name}: matched records {sorted(found)}")
        print(f"         planted          {sorted(PLANTED)}")
        if found != PLANTED:
            print(f"Party {name} found {sorted(found - PLANTED)} that are not planted and missed "
                  f"{sorted(PLANTED - found)}", file=sys.stderr)
            ok = False
    print("Result:", "both parties found the planted matches" if ok else "THE MATCHES DIFFER")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
