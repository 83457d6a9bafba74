#!/usr/bin/env python3
"""The parts of bench/run-all that decide what the table says: rows, MAD, normalised ratios, marks, README."""
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("run_all", os.path.join(HERE, "..", "run-all"))
_spec = importlib.util.spec_from_loader("run_all", _loader)
run_all = importlib.util.module_from_spec(_spec)
_loader.exec_module(run_all)


def row(scenario, point, contender, engine, unit, better, values):
    store = {(scenario, point, contender, engine): {
        "row": {"scenario": scenario, "point": point, "contender": contender, "engine": engine, "unit": unit,
                "better": better, "value": values[0], "reference": "-", "target": "-", "note": "-"},
        "values": list(values)}}
    return run_all.aggregate(store)[0]


class RunAllTest(unittest.TestCase):
    def test_parse_rows_takes_only_row_lines_and_refuses_short_ones(self):
        text = ("console line\nrow\tP1\t1 producer\tasio\t-\tmsg/s\thigher\t2.5e+06\t-\t-\t-\n"
                "\x1b[mrow\trefcount\tAddRef\ttavrin\t-\tns\tlower\t12.7\tshared_ptr\treported\t-\n")
        rows = run_all.parse_rows(text)
        self.assertEqual(2, len(rows))
        self.assertEqual("refcount", rows[1]["scenario"])
        self.assertEqual(2.5e6, rows[0]["value"])
        with self.assertRaises(ValueError):
            run_all.parse_rows("row\tP1\tshort\n")

    def test_median_mad_and_unstable(self):
        steady = row("P1", "1 producer", "asio", "-", "msg/s", "higher", [100, 102, 98, 101, 99])
        self.assertEqual(100, steady["median"])
        self.assertEqual(1, steady["mad"])
        self.assertFalse(steady["unstable"])
        noisy = row("P1", "1 producer", "asio", "-", "msg/s", "higher", [100, 150, 60, 100, 130])
        self.assertTrue(noisy["unstable"])

    def test_ratios_are_normalised_so_higher_is_better(self):
        cases = [  # unit, better, framework, reference, ratio
            ("msg/s", "higher", [200], [100], 2.0),
            ("ns", "lower", [200], [100], 0.5),
            ("us", "lower", [-3.0], [4.0], 4.0),   # an early delivery counts as 1 us
            ("us", "lower", [0.2], [0.5], 1.0),
        ]
        for unit, better, fw, ref, want in cases:
            rows = [row("T1", "1.5ms p50", "tavrin", "port", unit, better, fw),
                    row("T1", "1.5ms p50", "asio", "-", unit, better, ref)]
            run_all.judge(rows)
            self.assertAlmostEqual(want, rows[0]["ratio"], msg=(unit, fw, ref))

    def test_marks_follow_the_target_and_the_explain_threshold(self):
        rows = [row("P1", "4 producers", "tavrin", "apc", "msg/s", "higher", [99]),
                row("P1", "4 producers", "asio", "-", "msg/s", "higher", [100]),
                row("T1", "20ms max", "tavrin", "port", "us", "lower", [500]),
                row("T1", "20ms max", "asio", "-", "us", "lower", [100]),
                row("P3", "chain", "tavrin", "port", "posts/s", "higher", [40]),
                row("P3", "chain", "asio", "-", "posts/s", "higher", [100])]
        run_all.judge(rows)
        self.assertEqual(["missed", "", "", "", "explain", ""], [r["mark"] for r in rows])
        self.assertEqual("reported", rows[2]["target"])

    def test_best_peer_reference_takes_the_better_rival(self):
        cases = [  # reference, rivals and a bystander, better, values of the rivals, ratio
            ("best", ("asio", "libuv", "floor"), "higher", (100, 200, 1000), 0.75),
            ("best", ("asio", "libuv", "floor"), "lower", (100, 200, 1000), 100 / 150),
            ("best fio", ("fio-psync", "fio-io_uring", "floor"), "higher", (300, 100, 1000), 0.5),
        ]
        for reference, names, better, values, want in cases:
            rows = [row("files", "randread 4k qd64", "tavrin", "file port", "x", better, [150])]
            rows += [row("files", "randread 4k qd64", n, "-", "x", better, [v]) for n, v in zip(names, values)]
            rows[0]["reference"], rows[0]["target"] = reference, ">= 1.00"
            run_all.judge(rows)
            self.assertAlmostEqual(want, rows[0]["ratio"], msg=(reference, better))
            self.assertEqual("missed", rows[0]["mark"])

    def test_summary_has_one_line_per_family_with_its_ratio_range(self):
        rows = [row("P1", "%d producers" % n, "tavrin", "port", "msg/s", "higher", [v]) for n, v in ((1, 2), (2, 1))]
        for r, ratio, mark in zip(rows, (2.0, 0.5), ("met", "missed")):
            r.update(ratio=ratio, mark=mark)
        m = {"date": "d", "commit": "c", "cores": 2, "cpu": "x", "kernel": "k", "config": "release", "flags": "-O2",
             "runs": 5, "smoke": False, "load": "0"}
        lines = [line for line in run_all.summary(rows, m).splitlines() if line.startswith("| P1 ")]
        self.assertEqual(1, len(lines))
        self.assertIn("tavrin port 0.50-2.00", lines[0])
        self.assertIn("1 of 2", lines[0])

    def test_readme_changes_only_between_the_markers(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "README.md")
            head = "# T\n\n```sh\n./run.sh demo\n./run.sh test\n```\n\n"
            tail = "\n## After\ntext\n"
            with open(path, "w") as f:
                f.write(head + "<!-- bench:begin -->\nold\n<!-- bench:end -->" + tail)
            run_all.update_section(path, "| new |\n", "note")
            with open(path) as f:
                text = f.read()
            self.assertTrue(text.startswith(head))
            self.assertTrue(text.endswith("<!-- bench:end -->" + tail))
            self.assertIn("note\n\n| new |", text)
            self.assertNotIn("old", text)
            self.assertEqual(["README.md"], os.listdir(folder))  # no temporary file left behind


if __name__ == "__main__":
    unittest.main()
