import qel


def test_module_attributes():
    assert qel.__version__ == "0.0.6"
    assert qel._build_profile == "release"
