// A module that exports no plug-in factory.
extern "C" int vorn_test_no_factory()
{
    return 1;
}
