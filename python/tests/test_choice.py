"""Which device connect() opens and what ports() tells, among several
emulated devices, each with its own UID: chosen as `velk --port A --port B
--uid HEX` chooses, and listed as `velk list` lists."""

import pytest

import velk

SIM_SOFTWARE_VERSION = (1, 2, 3)
SIM_HARDWARE_VERSION = (5, 1, 0, 10)


@pytest.fixture
def pair(start_sim):
    """Two emulated Tanks, and their UIDs as each answers alone."""
    sim = start_sim(count=2)
    uids = []
    for link in sim.links:
        with velk.connect(port=link) as dev:
            uids.append(dev.uid_hex)
    assert len(set(uids)) == 2
    return sim, uids


@pytest.mark.parametrize("which", [0, 1])
@pytest.mark.parametrize("spelling", ["hex", "upper_colons", "bytes"])
def test_connect_by_uid_among_candidate_ports(pair, which, spelling):
    sim, uids = pair
    uid = uids[which]
    given = {
        "hex": uid,
        "upper_colons": ":".join(uid[i:i + 2] for i in range(0, len(uid), 2)).upper(),
        "bytes": bytes.fromhex(uid),
    }[spelling]
    with velk.connect(port=[str(link) for link in sim.links], uid=given) as dev:
        assert dev.port == str(sim.links[which])
        assert dev.uid_hex == uid
        # Followed by its UID across a restart, wherever it comes back.
        dev.reset()
        assert dev.uid_hex == uid


def test_several_candidates_and_no_uid_are_refused_with_the_list(pair):
    sim, uids = pair
    with pytest.raises(velk.UsageError) as refused:
        velk.connect(port=sim.links, timeout=5)
    text = str(refused.value)
    for link, uid in zip(sim.links, uids):
        assert str(link) in text and uid in text
    # The way out is named in the module's own keywords.
    assert "uid=" in text


def test_a_candidate_with_nothing_there_is_passed_over(pair, workdir):
    sim, uids = pair
    with velk.connect(port=[workdir / "nothing-here", sim.links[1]]) as dev:
        assert dev.port == str(sim.links[1]) and dev.uid_hex == uids[1]


def test_a_uid_no_candidate_has_is_no_device_and_named(pair):
    sim, _ = pair
    absent = "00" * 12
    with pytest.raises(velk.NoDevice, match=absent):
        velk.connect(port=sim.links, uid=absent, timeout=0.5)


@pytest.mark.parametrize("uid", ["xyz", "abc", "", b"", 12])
def test_a_uid_that_is_no_uid_is_refused_before_any_search(uid):
    error = TypeError if isinstance(uid, int) else velk.UsageError
    with pytest.raises(error):
        velk.connect(port="/nonexistent/velk", uid=uid, timeout=600)


def test_an_empty_port_list_is_refused():
    with pytest.raises(velk.UsageError, match="port"):
        velk.connect(port=[], timeout=600)


def test_ports_probe_tells_name_uid_and_versions(pair, workdir):
    sim, uids = pair
    absent = workdir / "nothing-here"
    listed = velk.ports(port=[*sim.links, absent], probe=True)
    # A path with nothing there is told, as `velk list --port` tells it.
    assert [port.path for port in listed] == [str(link) for link in sim.links] + [str(absent)]
    assert (listed[-1].state, listed[-1].problem) == ("absent", "no port at %s" % absent)
    assert not listed[-1].is_velk and listed[-1].uid is None
    for port, uid in zip(listed[:2], uids):
        assert port.state == "velk"
        assert port.name == velk.DEVICE_TANK
        assert port.uid == bytes.fromhex(uid) and port.uid_hex == uid
        assert port.software_version == SIM_SOFTWARE_VERSION
        assert port.hardware_version == SIM_HARDWARE_VERSION
        assert port.problem is None
        assert uid in repr(port)
    # Probing closed the ports again: both open at once.
    with velk.connect(port=sim.links[0]), velk.connect(port=sim.links[1]):
        pass


def test_ports_probe_of_a_bootloader_has_no_hardware_version(start_sim):
    sim = start_sim(role="bootloader")
    (port,) = velk.ports(port=sim.link, probe=True)
    assert (port.state, port.name) == ("velk", velk.DEVICE_BOOTLOADER)
    assert port.hardware_version is None and port.software_version is not None


def test_ports_probe_reports_a_busy_port_without_taking_it(dev, tank):
    (port,) = velk.ports(port=tank.link, probe=True)
    assert port.state == "busy"
    assert port.uid is None and port.name is None
    assert port.problem
    assert dev.ping()


def test_ports_without_probe_open_nothing(pair, workdir):
    sim, _ = pair
    sent = len(sim.requests())
    listed = velk.ports(port=sim.links)
    assert [port.path for port in listed] == [str(link) for link in sim.links]
    (absent,) = velk.ports(port=workdir / "nothing-here")
    assert absent.state == "absent"
    for port in listed:
        assert port.state is None and port.uid is None and port.name is None
    assert len(sim.requests()) == sent
