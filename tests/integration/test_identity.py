"""The rolling stock identity from the environment and the start-up record."""

import unittest

from harness import Service


class Identity(unittest.TestCase):
    def started_record(self, env):
        service = Service(env=env)
        try:
            match = service.wait_for_output(r'msg="(Started [^"]*)"')
            self.assertIsNotNone(match, service.output())
            return match.group(1)
        finally:
            service.stop()

    def test_start_up_record(self):
        cases = [
            ({"MIVO_RSU_NR": "1234", "MIVO_RSU_QVR_TYPE": "tx", "MIVO_RSU_QVR_SUBTYPE": "tx-2"},
             "Started quorvel on RSU TX 1234 (TX-2)"),
            ({"MIVO_RSU_NR": "abc", "MIVO_RSU_QVR_TYPE": " \u00e4x", "MIVO_RSU_QVR_SUBTYPE": None},
             "Started quorvel on RSU  \u00c4X abc ()"),
            ({"MIVO_RSU_NR": "", "MIVO_RSU_QVR_TYPE": "tx", "MIVO_RSU_QVR_SUBTYPE": ""},
             "Started quorvel on RSU TX  ()"),
        ]
        for env, record in cases:
            with self.subTest(env=env):
                self.assertEqual(self.started_record(env), record)

    def test_missing_mandatory_variables_end_the_process_with_status_one(self):
        for env, message in [
            ({"MIVO_RSU_NR": None, "MIVO_RSU_QVR_TYPE": None}, "No MIVO_RSU_QVR_TYPE defined"),
            ({"MIVO_RSU_NR": None}, "No MIVO_RSU_NR defined"),
        ]:
            with self.subTest(env=env):
                service = Service(env=env, wait_for_port=False)
                try:
                    self.assertEqual(service.wait(), 1)
                    output = service.output()
                    self.assertIn('level=fatal msg="%s"' % message, output)
                    self.assertEqual(output.count("level=fatal"), 1)
                    self.assertNotIn("Started", output)
                    self.assertNotIn("Server terminating", output)
                finally:
                    service.stop()


if __name__ == "__main__":
    unittest.main()
